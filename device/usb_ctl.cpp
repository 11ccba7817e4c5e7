#include "device/usb_ctl.h"

#include <QMetaObject>
#include <QPointer>

#include "dfuse/usb/watch.h"

namespace oskadi::device {

TUSBCtl::TUSBCtl(std::shared_ptr<dfuse::usb::UsbContext> ctx, QObject* parent) : QObject(parent), ctx_(std::move(ctx)) {
  USBRegister();
}

TUSBCtl::~TUSBCtl() {
  watcher_.reset();  // no notice arrives after this; queued ones die with the object
}

bool TUSBCtl::USBRegister() {
  if (!ctx_) return false;
  watcher_ = std::make_unique<dfuse::usb::UsbDfuWatcher>(ctx_, [this](const dfuse::usb::UsbDfuWatcher::Event& e) {
    const bool arrived = e.arrived;
    QMetaObject::invokeMethod(this, [this, arrived] { WMDeviceChange(arrived); }, Qt::QueuedConnection);
  });
  return watcher_->UsesHotplug();
}

void TUSBCtl::WMDeviceChange(bool arrived) {
  if (arrived) {
    if (OnUSBArrival) OnUSBArrival(this);
  } else if (OnUSBRemoval) {
    OnUSBRemoval(this);
  }
}

}  // namespace oskadi::device
