// Reads arbitrary bytes as an ELF file through libelf: it must fail only with
// a reason, and what it accepts must be a clean image of bytes the file holds.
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
  std::uint64_t end = 0, total = 0;
  for (std::size_t i = 0; i < image.elements.size(); ++i) {
    const auto& e = image.elements[i];
    Require(!e.data.empty());
    Require(i == 0 || e.address > end);
    end = std::uint64_t{e.address} + e.data.size();
    Require(end <= (std::uint64_t{1} << 32));
    total += e.data.size();
  }
  // Segments may not overlap in memory, so no file byte is flashed twice.
  Require(total <= size);
  return 0;
}
