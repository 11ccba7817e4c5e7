// Reads arbitrary bytes as an ELF file: it must fail only with
// a reason, and what it accepts must be a clean image: in address order, no
// element empty, overlapping or touching another, all below 4 GiB.
#include <string>

#include "dfuse/file/firmware_input.h"
#include "tests/fuzz/dfuse/clean_image.h"

using namespace oskadi::dfuse;
using oskadi::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Image image;
  std::string error;
  if (!ReadElf({data, size}, image, error)) {
    Require(!error.empty());
    return 0;
  }
  oskadi::fuzz::RequireClean(image);
  return 0;
}
