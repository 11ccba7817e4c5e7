#pragma once
#include <memory>

#include "device/enumeration.h"

namespace oskadi::dfuse::usb {
class DeviceRegistry;
}

namespace oskadi::device {

// The DFU-mode devices of the DfuSe layer's registry, which the watcher keeps current.
class TUsbEnumerator : public IDeviceEnumerator {
 public:
  explicit TUsbEnumerator(std::shared_ptr<dfuse::usb::DeviceRegistry> devices);
  std::vector<DeviceRecordPtr> EnumerateDfuInterfaces() override;

 private:
  std::shared_ptr<dfuse::usb::DeviceRegistry> devices_;
};

}  // namespace oskadi::device
