/*
 * Answers, from a device's memory map, what an operation may do before it is launched. MapRefusal
 * and ImageOutsideMemory look only at the map's first mapping. MemoryBytes and FirmwareStart
 * search every mapping by its nAlternate. ImageOutsideMemory runs the same PlanOperation the
 * launch uses, and turns only its outside-map and lacks-right faults into text. OversizedTarget
 * compares each target's byte count with MemoryBytes. No state is kept between calls.
 */
#include "ops/map_checks.h"

#include <algorithm>
#include <cstring>

#include "dfuse/plan.h"
#include "dfuse/sector.h"
#include "ops/format.h"

namespace oskadi::ops {

using namespace dfuse;

namespace {

// Counts every sector of the mapping, whether or not it has any right.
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
  // A zero-sized sector does not count even when it has the right. One sized sector with the right
  // is enough to clear the operation.
  if (std::any_of(sectors.begin(), sectors.end(), [&](const Sector& s) { return s.size != 0 && s.Has(right); }))
    return std::nullopt;
  const std::string alt = "alternate " + std::to_string(m.nAlternate);
  // The parse note comes before the two fallbacks below, since a layout that failed to parse also
  // explains why it has no sectors.
  if (!note.empty()) return "the memory layout of " + alt + " could not be parsed (" + std::string(note) + ")";
  if (sectors.empty()) return alt + " describes no memory";
  return alt + " has no " + RightName(right) + " sector";
}

std::uint64_t MemoryBytes(const TDeviceMap& map, BYTE alternate) {
  std::uint64_t all = 0;
  for (DWORD a = 0; a < map.NbAlternates(); ++a) {
    // Stops at the first mapping whose nAlternate matches. Only when none matches does `all` end
    // as the whole map's sum. Example: alternates 0 (1 MiB) and 1 (16 KiB), asked for 2, give 1
    // MiB + 16 KiB.
    if (map[a].nAlternate == alternate) return Bytes(map[a]);
    all += Bytes(map[a]);
  }
  return all;
}

std::optional<DWORD> FirmwareStart(const TDeviceMap& map) {
  std::optional<DWORD> start;
  for (DWORD a = 0; a < map.NbAlternates(); ++a) {
    if (map[a].nAlternate != 0) continue;
    // value_or seeds the minimum with the first sector seen. Sectors at 0x08004000 then 0x08000000
    // give 0x08000000. With no sector in alternate 0, the result is empty.
    for (const Sector& s : SectorsOf(map[a])) start = std::min(start.value_or(s.address), s.address);
  }
  return start;
}

std::optional<std::string> ImageOutsideMemory(const TDeviceMap& map, const Image& image, DWORD operation) {
  if (map.Empty()) return std::nullopt;
  const TMapping& m = map[0];
  const auto sectors = SectorMap::Make(SectorsOf(m));
  // Without a usable sector map there is nothing to plan against, so no text comes from here.
  if (!sectors) return std::nullopt;
  const Plan plan = PlanOperation(*sectors, image.elements, operation);
  // Any other plan fault yields none here.
  if (plan.Ok() || (plan.fault->kind != PlanFault::Kind::kOutsideMap && plan.fault->kind != PlanFault::Kind::kLacksRight))
    return std::nullopt;
  const BYTE right = RightFor(operation);
  // The ranges of touching sectors that have the right, as one would write them down.
  std::string ranges;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> run;
  const auto close = [&] {
    if (!run) return;
    ranges += (ranges.empty() ? "" : ", ") + Format("0x%.8llX-0x%.8llX", static_cast<unsigned long long>(run->first),
                                                     static_cast<unsigned long long>(run->second - 1));
    run.reset();
  };
  for (const Sector& s : sectors->Sectors()) {
    // A sector without the right, or one that does not start where the run ends, closes the
    // current run. Two writeable sectors 0x08000000+0x4000 and 0x08004000+0x4000 merge into
    // "0x08000000-0x08007FFF", because close prints the end minus one.
    if (!s.Has(right) || (run && run->second != s.address)) close();
    if (!s.Has(right)) continue;
    if (run) run->second = s.End();
    else run.emplace(s.address, s.End());
  }
  close();
  const std::string where = Format("0x%.8llX", static_cast<unsigned long long>(plan.fault->address));
  // Tells a byte in a sector lacking the right apart from one outside every sector.
  const bool inside = sectors->Find(plan.fault->address) != nullptr;
  std::string alt = "alternate " + std::to_string(m.nAlternate);
  // strnlen keeps the copy inside the field when the name fills it without a terminator. Trailing
  // spaces are trimmed next.
  std::string name(m.Name, strnlen(m.Name, sizeof m.Name));
  while (!name.empty() && name.back() == ' ') name.pop_back();
  if (!name.empty()) alt += " (" + name + ")";
  const std::string has = ranges.empty() ? alt + " has no " + RightName(right) + " memory"
                                         : alt + " is " + RightName(right) + " at " + ranges;
  return where + (inside ? std::string(" is in a sector that is not ") + RightName(right) : " is outside the device's memory") +
         ": " + has;
}

std::optional<std::string> OversizedTarget(const TDeviceMap& map, std::span<const TTargetSummary> targets) {
  for (const auto& t : targets) {
    const std::uint64_t memory = MemoryBytes(map, t.alternate);
    // Returns on the first target that is too big, so later targets go unchecked.
    if (t.bytes > memory)
      return Format("the file's image for alternate %d holds %llu bytes, more than the %llu bytes of the device's memory",
                    t.alternate, static_cast<unsigned long long>(t.bytes), static_cast<unsigned long long>(memory));
  }
  return std::nullopt;
}

}  // namespace oskadi::ops
