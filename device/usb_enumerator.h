#pragma once
#include <memory>

#include "device/enumeration.h"

namespace oskadi::dfuse::usb {
class UsbContext;
}

namespace oskadi::device {

// The DFU-mode interfaces on the USB bus, through libusb.
class TUsbEnumerator : public IDeviceEnumerator {
 public:
  explicit TUsbEnumerator(std::shared_ptr<dfuse::usb::UsbContext> ctx);
  std::vector<FoundInterface> EnumerateDfuInterfaces() override;

 private:
  std::shared_ptr<dfuse::usb::UsbContext> ctx_;
};

}  // namespace oskadi::device
