/*
 * Answers enumeration with the DFU-mode records of a shared device registry, or an empty list when
 * constructed without one.
 */
#include "device/usb_enumerator.h"

#include "dfuse/usb/registry.h"

namespace oskadi::device {

TUsbEnumerator::TUsbEnumerator(std::shared_ptr<dfuse::usb::DeviceRegistry> devices) : devices_(std::move(devices)) {}

std::vector<DeviceRecordPtr> TUsbEnumerator::EnumerateDfuInterfaces() {
  if (!devices_) return {};
  return devices_->Records(dfuse::usb::kProtocolDfuMode);
}

}  // namespace oskadi::device
