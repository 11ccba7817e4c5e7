#pragma once
// The layer's in-memory image: what an image handle stands for.
#include <cstdint>
#include <string>
#include <vector>

#include "dfuse/types.h"

namespace oskadi::dfuse {

struct ImageElement {
  DWORD address = 0;
  std::vector<BYTE> data;
};

// One target of a DfuSe file, or an image built from a memory map: the
// alternate setting it belongs to, its name and its elements in order.
struct Image {
  BYTE alternate = 0;
  std::string name;
  std::vector<ImageElement> elements;
};

}  // namespace oskadi::dfuse
