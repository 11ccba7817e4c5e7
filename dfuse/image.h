#pragma once
// The layer's in-memory image: what an image handle stands for.
#include <cstdint>
#include <string>
#include <vector>

#include "dfuse/address_range.h"
#include "dfuse/types.h"

namespace oskadi::dfuse {

struct ImageElement {
  DWORD address = 0;
  std::vector<BYTE> data;

  AddressRange Range() const { return {address, data.size()}; }
};

// Where an image's elements came from. Fitting an image to a memory map may
// drop the parts of a map-made image the operation cannot touch; an image of
// data (from a file, or built by a caller) is never cut down silently.
enum class ImageOrigin { kData, kMapping };

// One target of a DfuSe file, or an image built from a memory map: the
// alternate setting it belongs to, its name and its elements in order.
struct Image {
  BYTE alternate = 0;
  std::string name;
  std::vector<ImageElement> elements;
  ImageOrigin origin = ImageOrigin::kData;
};

}  // namespace oskadi::dfuse
