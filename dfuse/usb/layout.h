#pragma once
// The memory-layout string an alternate setting carries in its iInterface
// descriptor ("@Internal Flash  /0x08000000/04*016Kg,01*064Kg"), decoded into
// sectors with their access rights.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dfuse/types.h"

namespace oskadi::dfuse::usb {

// One erase unit of a target's memory, with its rights (bit 0 readable, bit 1
// erasable, bit 2 writeable, as BIT_READABLE/BIT_ERASABLE/BIT_WRITEABLE).
struct LayoutSector {
  DWORD address = 0;
  DWORD size = 0;
  BYTE type = 0;

  std::uint64_t End() const { return std::uint64_t{address} + size; }  // one past the last byte
  bool Contains(std::uint64_t a) const { return a >= address && a < End(); }
  bool Readable() const { return (type & BIT_READABLE) != 0; }
  bool Erasable() const { return (type & BIT_ERASABLE) != 0; }
  bool Writeable() const { return (type & BIT_WRITEABLE) != 0; }
  friend bool operator==(const LayoutSector&, const LayoutSector&) = default;
};

struct MemoryLayout {
  std::string name;                  // trailing blanks trimmed
  std::vector<LayoutSector> sectors; // in the string's order, never overlapping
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
const LayoutSector* FindSector(const MemoryLayout& layout, std::uint64_t address);

}  // namespace oskadi::dfuse::usb
