#include "ops/map_checks.h"

#include <algorithm>

#include "dfuse/sector.h"
#include "ops/format.h"

namespace oskadi::ops {

using namespace dfuse;

namespace {

std::uint64_t Bytes(const TMapping& m) {
  std::uint64_t total = 0;
  for (const Sector& s : SectorsOf(m)) total += s.size;
  return total;
}

}  // namespace

std::optional<std::string> MapRefusal(const TDeviceMap& map, DWORD operation, std::string_view note) {
  if (map.Empty()) return "the memory map of the device could not be read";
  const TMapping& m = map[0];
  const BYTE right = RightFor(operation);
  const auto sectors = SectorsOf(m);
  if (std::any_of(sectors.begin(), sectors.end(), [&](const Sector& s) { return s.size != 0 && s.Has(right); }))
    return std::nullopt;
  const std::string alt = "alternate " + std::to_string(m.nAlternate);
  if (!note.empty()) return "the memory layout of " + alt + " could not be parsed (" + std::string(note) + ")";
  if (sectors.empty()) return alt + " describes no memory";
  return alt + " has no " + RightName(right) + " sector";
}

std::uint64_t MemoryBytes(const TDeviceMap& map, BYTE alternate) {
  std::uint64_t all = 0;
  for (DWORD a = 0; a < map.NbAlternates(); ++a) {
    if (map[a].nAlternate == alternate) return Bytes(map[a]);
    all += Bytes(map[a]);
  }
  return all;
}

std::optional<DWORD> FirmwareStart(const TDeviceMap& map) {
  std::optional<DWORD> start;
  for (DWORD a = 0; a < map.NbAlternates(); ++a) {
    if (map[a].nAlternate != 0) continue;
    for (const Sector& s : SectorsOf(map[a])) start = std::min(start.value_or(s.address), s.address);
  }
  return start;
}

std::optional<std::string> OversizedTarget(const TDeviceMap& map, std::span<const TTargetSummary> targets) {
  for (const auto& t : targets) {
    const std::uint64_t memory = MemoryBytes(map, t.alternate);
    if (t.bytes > memory)
      return Format("the file's image for alternate %d holds %llu bytes, more than the %llu bytes of the device's memory",
                    t.alternate, static_cast<unsigned long long>(t.bytes), static_cast<unsigned long long>(memory));
  }
  return std::nullopt;
}

}  // namespace oskadi::ops
