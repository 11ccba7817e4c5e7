// Reads arbitrary bytes as an ELF file: it must fail only with
// a reason, and what it accepts must be a clean image: in address order, no
// element empty, overlapping or touching another, all below 4 GiB.
#include <cstdlib>
#include <string>

#include "dfuse/file/firmware_input.h"

using namespace oskadi::dfuse;

namespace {
void Require(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Image image;
  std::string error;
  if (!ReadElf({data, size}, image, error)) {
    Require(!error.empty());
    return 0;
  }
  std::uint64_t end = 0;
  for (std::size_t i = 0; i < image.elements.size(); ++i) {
    const auto& e = image.elements[i];
    Require(!e.data.empty());
    Require(i == 0 || e.address > end);
    end = std::uint64_t{e.address} + e.data.size();
    Require(end <= (std::uint64_t{1} << 32));
  }
  return 0;
}
