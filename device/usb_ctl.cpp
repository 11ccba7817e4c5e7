/*
 * Passes the USB watcher's plug and unplug notices to the arrival and removal callbacks,
 * re-posting each one as a queued call to this object's thread.
 */
#include "device/usb_ctl.h"

#include <QMetaObject>
#include <QPointer>

#include "dfuse/usb/watch.h"

namespace oskadi::device {

TUSBCtl::TUSBCtl(std::shared_ptr<dfuse::usb::DeviceRegistry> devices, QObject* parent)
    : QObject(parent), devices_(std::move(devices)) {
  USBRegister();
}

TUSBCtl::~TUSBCtl() {
  watcher_.reset();  // no notice arrives after this; queued ones die with the object
}

bool TUSBCtl::USBRegister() {
  // Without a registry nothing is watched, and false is returned.
  if (!devices_) return false;
  watcher_.reset();  // one watcher per registry
  watcher_ = std::make_unique<dfuse::usb::UsbDfuWatcher>(devices_, [this](const dfuse::usb::UsbDfuWatcher::Event& e) {
    const bool arrived = e.arrived;
    // Only the flag is copied out of the event, so the queued call does not depend on the event
    // object.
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
