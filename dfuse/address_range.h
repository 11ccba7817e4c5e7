#pragma once
// Address ranges of elements and sectors, and the one check every set of them
// passes: inside the 32-bit address space, and no byte claimed twice.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string>
#include <vector>

namespace oskadi::dfuse {

inline constexpr std::uint64_t kAddressSpace = std::uint64_t{1} << 32;

// "0x" and at least eight upper-case hex digits, as messages name addresses
// and the file offsets beside them.
std::string HexAddress(std::uint64_t value);
// Four upper-case hex digits, no "0x": how identifiers and versions are shown
// ("0483", "DF11", "2200").
std::string Hex4(std::uint16_t value);

struct AddressRange {
  std::uint64_t address = 0;
  std::uint64_t size = 0;
  std::uint64_t End() const { return address + size; }  // one past the last byte
};

enum class RangeFault { kNone, kPast4GiB, kOverlap };

struct RangeCheck {
  RangeFault fault = RangeFault::kNone;
  std::size_t index = 0;  // the range at fault (of an overlapping pair, the one that starts later)
  std::size_t other = 0;  // kOverlap: the range it runs into
  bool Ok() const { return fault == RangeFault::kNone; }
};

// Ranges in any order; the fault reported is the first in address order. An
// empty range holds no byte, so it overlaps nothing.
RangeCheck CheckRanges(std::span<const AddressRange> ranges);

// The same over anything with a Range(): image elements, sectors.
template <class Items>
RangeCheck CheckRangesOf(const Items& items) {
  std::vector<AddressRange> ranges;
  ranges.reserve(std::size(items));
  for (const auto& item : items) ranges.push_back(item.Range());
  return CheckRanges(ranges);
}

}  // namespace oskadi::dfuse
