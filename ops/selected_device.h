#pragma once
// The device a selection opened and read, as one value: what the window shows
// of it and what the operations work from. It owns its copy of the memory map,
// sectors included, so nothing the layer does later can change or free it.
#include <memory>
#include <string>
#include <vector>

#include "dfuse/failure.h"
#include "dfuse/map_note.h"
#include "dfuse/types.h"
#include "dfuse/usb/record.h"

namespace oskadi::ops {

// A memory map, one TMapping per alternate setting, each pointing into sectors
// this object owns. Copies point into their own sectors.
class TDeviceMap {
 public:
  TDeviceMap() = default;
  TDeviceMap(const dfuse::TMapping* mappings, dfuse::DWORD count);
  TDeviceMap(const TDeviceMap& other);
  TDeviceMap& operator=(const TDeviceMap& other);
  TDeviceMap(TDeviceMap&&) noexcept = default;  // the sectors' buffers move along
  TDeviceMap& operator=(TDeviceMap&&) noexcept = default;

  dfuse::DWORD NbAlternates() const { return static_cast<dfuse::DWORD>(mappings_.size()); }
  bool Empty() const { return mappings_.empty(); }
  // The first alternate's record, as the layer's calls take it; null when empty.
  dfuse::PMAPPING Data() { return mappings_.empty() ? nullptr : mappings_.data(); }
  const dfuse::TMapping& operator[](dfuse::DWORD i) const { return mappings_.at(i); }

 private:
  void PointIntoOwnSectors();

  std::vector<dfuse::TMapping> mappings_;
  std::vector<std::vector<dfuse::TMappingsector>> sectors_;
};

struct TSelectedDevice {
  // The steps in order; `reached` is the one that failed, or kSelected.
  enum class TStep { kOpen, kDescriptor, kMapping, kSelected };

  // The device as the registry read it; its path is what the layer's calls take.
  std::shared_ptr<const dfuse::usb::DeviceRecord> record;
  TStep reached = TStep::kOpen;
  dfuse::DWORD code = 0;   // the result code of the step reached
  // Why the step reached failed: the layer's words (the result code's text
  // when it had none) and the failure's kind; kNone when the steps got through.
  dfuse::TFailure failure;
  dfuse::USB_DEVICE_DESCRIPTOR DeviceDesc{};  // from kMapping on
  TDeviceMap map;                             // when kSelected
  // What the layout strings had wrong, one note per alternate ("bad sector
  // count at offset 12"); such an alternate has no sectors.
  std::vector<dfuse::TMapNote> layoutNotes;
  // Read once the map was: whether it could be, and the descriptor then.
  dfuse::DWORD dfuDescriptorCode = 0;
  dfuse::DFU_FUNCTIONAL_DESCRIPTOR dfuDescriptor{};

  const std::string& Path() const;  // "" without a record
  bool Selected() const { return reached == TStep::kSelected; }
  bool Identified() const { return reached >= TStep::kMapping; }  // DeviceDesc holds the device's
  bool DfuDescriptorRead() const;
};

}  // namespace oskadi::ops
