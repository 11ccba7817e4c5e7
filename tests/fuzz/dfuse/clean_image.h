#pragma once
// What every firmware reader the fuzzers drive must hold to: a failure is
// an abort the fuzzer reports, and an image it accepts is clean.
#include <cstdint>
#include <cstdlib>

#include "dfuse/image.h"

namespace oskadi::fuzz {

inline void Require(bool ok) {
  if (!ok) std::abort();
}

// In address order, none empty, none overlapping or touching another, all below 4 GiB.
inline void RequireClean(const dfuse::Image& image) {
  std::uint64_t end = 0;
  for (std::size_t i = 0; i < image.elements.size(); ++i) {
    const auto& e = image.elements[i];
    Require(!e.data.empty());
    Require(i == 0 || e.address > end);
    end = std::uint64_t{e.address} + e.data.size();
    Require(end <= (std::uint64_t{1} << 32));
  }
}

}  // namespace oskadi::fuzz
