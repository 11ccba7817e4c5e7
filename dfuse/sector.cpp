/*
 * Builds the checked SectorMap from a list of sectors and converts sectors to and from the
 * interface's TMappingsector, besides mapping each operation to the right it needs and naming
 * rights. Make refuses a list that CheckRangesOf finds unsound, leaves out empty sectors and sorts
 * the rest by address so that Find can binary-search; FindSector is the linear search for lists in
 * any order.
 */
#include "dfuse/sector.h"

#include <algorithm>

namespace oskadi::dfuse {

BYTE RightFor(DWORD operation) {
  switch (operation) {
    case OPERATION_UPLOAD: return BIT_READABLE;
    case OPERATION_ERASE: return BIT_ERASABLE;
    case OPERATION_UPGRADE: return BIT_WRITEABLE;
    default: return 0;
  }
}

const char* RightName(BYTE right) {
  switch (right) {
    case BIT_READABLE: return "readable";
    case BIT_ERASABLE: return "erasable";
    case BIT_WRITEABLE: return "writeable";
    default: return "usable";
  }
}

// Linear scan returning the first sector that holds the address.
const Sector* FindSector(std::span<const Sector> sectors, std::uint64_t address) {
  for (const auto& s : sectors)
    if (s.Contains(address)) return &s;
  return nullptr;
}

std::optional<SectorMap> SectorMap::Make(std::span<const Sector> sectors) {
  // The check runs on the whole list, sectors of size 0 included, before they are dropped.
  if (!CheckRangesOf(sectors).Ok()) return std::nullopt;
  SectorMap map;
  map.sectors_.reserve(sectors.size());
  for (const auto& s : sectors)
    if (s.size != 0) map.sectors_.push_back(s);
  std::sort(map.sectors_.begin(), map.sectors_.end(),
            [](const Sector& a, const Sector& b) { return a.address < b.address; });
  return map;
}

const Sector* SectorMap::Find(std::uint64_t address) const {
  // The first sector whose End lies past the address; with [0x1000,0x2000) and [0x3000,0x4000),
  // 0x2800 lands on the second, which does not contain it, so nullptr.
  const auto it = std::upper_bound(sectors_.begin(), sectors_.end(), address,
                                   [](std::uint64_t a, const Sector& s) { return a < s.End(); });
  return it != sectors_.end() && it->Contains(address) ? &*it : nullptr;
}

TMappingsector ToMappingSector(const Sector& sector, DWORD index) {
  TMappingsector m;
  m.dwStartAddress = sector.address;
  m.dwAliasedAddress = sector.address;
  m.dwSectorIndex = index;
  m.dwSectorSize = sector.size;
  m.bSectorType = sector.type;
  return m;
}

Sector FromMappingSector(const TMappingsector& sector) {
  // The aliased address, the index and UseForOperation are not carried over.
  return {sector.dwStartAddress, sector.dwSectorSize, sector.bSectorType};
}

std::vector<Sector> SectorsOf(const TMapping& mapping) {
  std::vector<Sector> sectors;
  sectors.reserve(mapping.NbSectors);
  for (DWORD i = 0; i < mapping.NbSectors; ++i) sectors.push_back(FromMappingSector(mapping.pSectors[i]));
  return sectors;
}

}  // namespace oskadi::dfuse
