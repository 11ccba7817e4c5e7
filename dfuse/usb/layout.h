#pragma once
// The memory-layout string an alternate setting carries in its iInterface
// descriptor ("@Internal Flash  /0x08000000/04*016Kg,01*064Kg"), decoded into
// sectors with their access rights.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dfuse/sector.h"
#include "dfuse/types.h"

namespace oskadi::dfuse::usb {

// The sectors a layout string decodes to are the layer's sectors.
using LayoutSector = Sector;

struct MemoryLayout {
  std::string name;                  // trailing blanks trimmed
  std::vector<Sector> sectors;       // in the string's order, never overlapping
};

// A device that lists millions of sectors is broken or hostile; refuse it
// rather than allocate for it.
inline constexpr std::size_t kMaxLayoutSectors = 65536;

struct LayoutParse {
  MemoryLayout layout;
  std::string error;  // empty when the whole string was understood
  bool Ok() const { return error.empty(); }
};

// A string that does not start with '@' is not a DfuSe layout: its name is the
// raw text and it has no sectors (not an error). A malformed layout keeps the
// name it had and no sectors, with the reason in `error`.
LayoutParse ParseMemoryLayout(std::string_view text);

// The sector that holds an address, or nullptr.
const Sector* FindSector(const MemoryLayout& layout, std::uint64_t address);

}  // namespace oskadi::dfuse::usb
