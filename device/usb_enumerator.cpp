#include "device/usb_enumerator.h"

#include "dfuse/usb/watch.h"

namespace oskadi::device {

TUsbEnumerator::TUsbEnumerator(std::shared_ptr<dfuse::usb::UsbContext> ctx) : ctx_(std::move(ctx)) {}

std::vector<FoundInterface> TUsbEnumerator::EnumerateDfuInterfaces() {
  std::vector<FoundInterface> out;
  if (!ctx_) return out;
  for (const auto& d : dfuse::usb::ListDfuDevices(*ctx_, dfuse::usb::kProtocolDfuMode)) {
    FoundInterface f;
    f.path = d.path;
    if (!d.product.empty()) f.description = d.product;
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace oskadi::device
