#pragma once
// The sector: one erase unit of a target's memory with its rights, the value
// both halves of the layer work with. TMappingsector is its form at the
// layer's interface; the two are converted here and nowhere else.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dfuse/address_range.h"
#include "dfuse/types.h"

namespace oskadi::dfuse {

// Rights as the layout string's letter gives them: BIT_READABLE,
// BIT_ERASABLE, BIT_WRITEABLE.
struct Sector {
  DWORD address = 0;
  DWORD size = 0;
  BYTE type = 0;

  std::uint64_t End() const { return std::uint64_t{address} + size; }  // one past the last byte
  bool Contains(std::uint64_t a) const { return a >= address && a < End(); }
  AddressRange Range() const { return {address, size}; }
  bool Has(BYTE rights) const { return (type & rights) == rights; }
  bool Readable() const { return Has(BIT_READABLE); }
  bool Erasable() const { return Has(BIT_ERASABLE); }
  bool Writeable() const { return Has(BIT_WRITEABLE); }
  friend bool operator==(const Sector&, const Sector&) = default;
};

// The right a sector must have for an operation to touch it (OPERATION_UPLOAD:
// readable, OPERATION_ERASE: erasable, OPERATION_UPGRADE: writeable); 0 for
// any other operation. The one rule for the plan, the fitting of images and
// the front ends' checks of a map.
BYTE RightFor(DWORD operation);
// "readable", "erasable", "writeable", as messages name a right.
const char* RightName(BYTE right);

// The sector that holds an address, or nullptr; the sectors in any order.
const Sector* FindSector(std::span<const Sector> sectors, std::uint64_t address);

// A target's sectors in address order, known to be sound: inside 4 GiB and
// none over another's bytes. Sectors of size 0 hold nothing and are left out.
class SectorMap {
 public:
  // Nothing when the sectors are not sound.
  static std::optional<SectorMap> Make(std::span<const Sector> sectors);

  std::span<const Sector> Sectors() const { return sectors_; }
  const Sector* Find(std::uint64_t address) const;

 private:
  std::vector<Sector> sectors_;
};

// The interface's record of a sector; the index is its place in the map.
TMappingsector ToMappingSector(const Sector& sector, DWORD index);
Sector FromMappingSector(const TMappingsector& sector);
// A map's sectors in the map's order. The caller has made sure that pSectors
// is there when NbSectors is not 0.
std::vector<Sector> SectorsOf(const TMapping& mapping);

}  // namespace oskadi::dfuse
