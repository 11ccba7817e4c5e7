// Reads arbitrary text as Intel HEX: it must fail only with a reason, and
// what it accepts must be a clean image that writes back into HEX text
// reading the same.
#include <string>

#include "dfuse/file/firmware_input.h"
#include "tests/fuzz/dfuse/clean_image.h"
#include "tests/support/firmware_formats.h"

using namespace oskadi::dfuse;
using oskadi::fuzz::Require;
using oskadi::fuzz::RequireClean;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Image image;
  std::string error;
  if (!ReadIntelHex({data, size}, image, error)) {
    Require(!error.empty());
    return 0;
  }
  RequireClean(image);
  std::vector<oskadi::test::FwElement> elements;
  for (const auto& e : image.elements) elements.push_back({e.address, e.data});
  const std::string again = oskadi::test::IntelHex(elements);
  Image back;
  Require(ReadIntelHex({reinterpret_cast<const BYTE*>(again.data()), again.size()}, back, error));
  Require(back.elements.size() == image.elements.size());
  for (std::size_t i = 0; i < back.elements.size(); ++i)
    Require(back.elements[i].address == image.elements[i].address && back.elements[i].data == image.elements[i].data);
  return 0;
}
