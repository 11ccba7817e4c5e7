#pragma once
// A device followed through its own reset (after Read Unprotect): that it
// leaves the bus, and that the same device comes back at the same port.
#include <memory>
#include <mutex>

#include "dfuse/usb/record.h"
#include "dfuse/usb/registry.h"
#include "dfuse/usb/watch.h"

namespace oskadi::cli {

class TDeviceReturn {
 public:
  using TRecord = std::shared_ptr<const dfuse::usb::DeviceRecord>;
  // Follows `device` from now on, so that a reset that comes quickly is not missed.
  TDeviceReturn(std::shared_ptr<dfuse::usb::DeviceRegistry> registry, TRecord device);

  bool Left() const;
  // The device's record once it is back in DFU mode at its port with its
  // VID:PID and serial number; null until then. Another device plugged
  // into that port meanwhile is not it.
  TRecord Back() const;

 private:
  TRecord device_;
  mutable std::mutex mutex_;
  bool left_ = false;
  TRecord back_;
  dfuse::usb::UsbDfuWatcher watcher_;  // last: its callback uses the above
};

}  // namespace oskadi::cli
