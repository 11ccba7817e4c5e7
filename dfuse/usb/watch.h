#pragma once
// Which DFU devices are on the bus, and when that changes: the platform side
// of the device list and of the device watcher.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dfuse/types.h"
#include "dfuse/usb/device.h"

namespace oskadi::dfuse::usb {

struct DfuDeviceEntry {
  std::string path;     // what STDFU_Open and szDevLink take
  std::string product;  // the product string; empty when it cannot be read
  WORD vid = 0;
  WORD pid = 0;
  BYTE protocol = 0;    // kProtocolDfuMode or kProtocolRuntime
};

// The devices with a DFU interface of the given protocol (0 = either),
// ordered by bus and port path so the order does not depend on plug order.
std::vector<DfuDeviceEntry> ListDfuDevices(UsbContext& ctx, BYTE protocol = kProtocolDfuMode);

// Reports arrival and removal of devices with a DFU-mode or run-time DFU
// interface. Events arrive on the watcher's own thread (libusb's event
// thread, or the re-scan thread where libusb has no hotplug); a window must
// marshal them to its own thread.
class UsbDfuWatcher {
 public:
  struct Event {
    bool arrived = false;
    std::string path;
    BYTE protocol = 0;
  };
  using Callback = std::function<void(const Event&)>;
  enum class Mode { kAuto, kRescan };

  UsbDfuWatcher(std::shared_ptr<UsbContext> ctx, Callback callback, Mode mode = Mode::kAuto,
                std::chrono::milliseconds rescanInterval = std::chrono::milliseconds(1000));
  ~UsbDfuWatcher();  // no callback runs once this returns
  UsbDfuWatcher(const UsbDfuWatcher&) = delete;
  UsbDfuWatcher& operator=(const UsbDfuWatcher&) = delete;

  bool UsesHotplug() const { return hotplug_; }

  // libusb's hotplug callback lands here (on the event thread).
  void OnHotplug(libusb_device* dev, bool arrived);

 private:
  void EventLoop();
  void RescanLoop();

  std::shared_ptr<UsbContext> ctx_;
  Callback callback_;
  bool hotplug_ = false;
  int handle_ = 0;
  std::atomic<bool> running_{true};
  std::map<libusb_device*, Event> known_;  // hotplug: what arrived, for its removal
  std::map<std::string, BYTE> present_;    // re-scan: the devices there when watching began
  std::mutex mutex_;
  std::condition_variable wake_;
  std::chrono::milliseconds interval_;
  std::thread thread_;
};

}  // namespace oskadi::dfuse::usb
