/*
 * Formats addresses and identifiers as hex text, and checks ranges by visiting them in order of
 * start address through an index permutation. Because it walks that permutation, the indices it
 * reports still refer to the caller's order.
 */
#include "dfuse/address_range.h"

#include <algorithm>
#include <cstdio>
#include <numeric>

namespace oskadi::dfuse {

std::string HexAddress(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
  return text;
}

std::string Hex4(std::uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(value));
  return text;
}

RangeCheck CheckRanges(std::span<const AddressRange> ranges) {
  std::vector<std::size_t> order(ranges.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // The sort is stable, so ranges with equal starts keep input order: of two non-empty ranges at
  // 0x100, the later-listed one is reported as index.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return ranges[a].address < ranges[b].address; });
  // Until the first overlap, the last non-empty range met is also the one that ends highest.
  const AddressRange* last = nullptr;
  std::size_t last_index = 0;
  for (const std::size_t i : order) {
    const AddressRange& r = ranges[i];
    // This is tested before the empty-range skip, so an empty range at 0x100000001 still faults.
    if (r.End() > kAddressSpace) return {RangeFault::kPast4GiB, i, i};
    if (r.size == 0) continue;
    if (last && last->End() > r.address) return {RangeFault::kOverlap, i, last_index};
    last = &r;
    last_index = i;
  }
  return {};
}

}  // namespace oskadi::dfuse
