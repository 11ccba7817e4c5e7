#pragma once
// Zeroing a buffer before it goes, for bytes that may have held plain
// firmware or a password; volatile, so the stores are not optimised away.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace oskadi::platform {

inline void WipeBytes(std::vector<std::uint8_t>& b) {
  volatile std::uint8_t* p = b.data();
  for (std::size_t i = 0; i < b.size(); ++i) p[i] = 0;
}

}  // namespace oskadi::platform
