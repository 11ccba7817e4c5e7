/*
 * Follows one device through a reset by listening to the registry's watcher. A departure at the
 * device's path sets the left flag and drops any return seen so far. A later arrival at that path,
 * in DFU mode and with the same serial, becomes the returned record. Left and Back read this state
 * under the mutex that the callback also takes.
 */
#include "cli/device_return.h"

namespace oskadi::cli {

TDeviceReturn::TDeviceReturn(std::shared_ptr<dfuse::usb::DeviceRegistry> registry, TRecord device)
    : device_(std::move(device)),
      watcher_(std::move(registry), [this](const dfuse::usb::UsbDfuWatcher::Event& e) {
        // The path holds the port and the VID:PID.
        if (!e.record || e.path != device_->path) return;
        std::lock_guard lock(mutex_);
        if (!e.arrived) {
          left_ = true;
          // If the device leaves again after coming back, the earlier return no longer counts.
          back_.reset();
        } else if (left_ && e.record->DfuMode() && e.record->serial == device_->serial) {
          back_ = e.record;
        }
      }) {}

bool TDeviceReturn::Left() const {
  std::lock_guard lock(mutex_);
  return left_;
}

TDeviceReturn::TRecord TDeviceReturn::Back() const {
  std::lock_guard lock(mutex_);
  return back_;
}

}  // namespace oskadi::cli
