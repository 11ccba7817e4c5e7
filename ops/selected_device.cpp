/*
 * Builds and copies memory maps so each TMapping's pSectors points into sector vectors the map
 * holds itself, and answers two questions about a selection: its path and whether its DFU
 * descriptor was read.
 */
#include "ops/selected_device.h"

#include "dfuse/result_codes.h"

namespace oskadi::ops {

using namespace dfuse;

TDeviceMap::TDeviceMap(const TMapping* mappings, DWORD count) {
  // A null array leaves the map empty, whatever count says.
  if (!mappings) return;
  mappings_.assign(mappings, mappings + count);
  sectors_.resize(count);
  for (DWORD i = 0; i < count; ++i)
    if (mappings[i].pSectors) sectors_[i].assign(mappings[i].pSectors, mappings[i].pSectors + mappings[i].NbSectors);
  // Until here pSectors still points into the caller's arrays.
  PointIntoOwnSectors();
}

TDeviceMap::TDeviceMap(const TDeviceMap& other) : mappings_(other.mappings_), sectors_(other.sectors_) {
  // The copied pSectors point into other's sectors until repointed here.
  PointIntoOwnSectors();
}

TDeviceMap& TDeviceMap::operator=(const TDeviceMap& other) {
  if (this != &other) {
    mappings_ = other.mappings_;
    sectors_ = other.sectors_;
    PointIntoOwnSectors();
  }
  return *this;
}

void TDeviceMap::PointIntoOwnSectors() {
  for (std::size_t i = 0; i < mappings_.size(); ++i) {
    // An alternate without sectors gets a null pointer and a count of zero.
    mappings_[i].pSectors = sectors_[i].empty() ? nullptr : sectors_[i].data();
    mappings_[i].NbSectors = static_cast<DWORD>(sectors_[i].size());
  }
}

const std::string& TSelectedDevice::Path() const {
  // Returning a static empty string keeps the reference valid when there is no record.
  static const std::string none;
  return record ? record->path : none;
}

bool TSelectedDevice::DfuDescriptorRead() const { return Selected() && dfuDescriptorCode == STDFU_NOERROR; }

}  // namespace oskadi::ops
