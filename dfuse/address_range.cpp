#include "dfuse/address_range.h"

#include <algorithm>
#include <numeric>

namespace oskadi::dfuse {

RangeCheck CheckRanges(std::span<const AddressRange> ranges) {
  std::vector<std::size_t> order(ranges.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return ranges[a].address < ranges[b].address; });
  bool any = false;
  std::size_t reach = 0;  // the range, so far, that ends highest
  for (const std::size_t i : order) {
    const AddressRange& r = ranges[i];
    if (r.End() > kAddressSpace) return {RangeFault::kPast4GiB, i, i};
    if (r.size == 0) continue;
    if (any && ranges[reach].End() > r.address) return {RangeFault::kOverlap, i, reach};
    if (!any || r.End() > ranges[reach].End()) reach = i;
    any = true;
  }
  return {};
}

}  // namespace oskadi::dfuse
