#pragma once
// When DFU devices come and go: keeps the device registry current and tells
// of each change, the platform side of the device watcher.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "dfuse/types.h"
#include "dfuse/usb/registry.h"

namespace oskadi::dfuse::usb {

// Follows arrival and removal of devices with a DFU-mode or run-time DFU
// interface. An arriving device's record is read on the watcher's own thread
// before its event is raised, so whoever handles the event finds the record
// in the registry without asking the device anything. Events arrive on that
// thread (or on whichever thread changed the registry), in order; a window
// must marshal them to its own thread.
class UsbDfuWatcher {
 public:
  struct Event {
    bool arrived = false;
    std::string path;
    BYTE protocol = 0;
    DeviceRegistry::Record record;
  };
  using Callback = std::function<void(const Event&)>;
  enum class Mode { kAuto, kRescan };

  // Takes its first picture of the bus before returning: devices present
  // then are in the registry and raise no event.
  UsbDfuWatcher(std::shared_ptr<DeviceRegistry> registry, Callback callback, Mode mode = Mode::kAuto,
                std::chrono::milliseconds rescanInterval = std::chrono::milliseconds(1000));
  ~UsbDfuWatcher();  // no callback runs once this returns
  UsbDfuWatcher(const UsbDfuWatcher&) = delete;
  UsbDfuWatcher& operator=(const UsbDfuWatcher&) = delete;

  bool UsesHotplug() const { return hotplug_; }

  // libusb's hotplug callback lands here, on whichever thread handles
  // libusb's events; the device is read later, on the watcher's thread.
  void OnHotplug(libusb_device* dev, bool arrived);

 private:
  void EventLoop();
  void RescanLoop();
  void TakeNotices();

  std::shared_ptr<DeviceRegistry> registry_;
  Callback callback_;
  bool hotplug_ = false;
  int handle_ = 0;
  std::atomic<bool> running_{true};
  std::mutex mutex_;
  std::deque<std::pair<DeviceRef, bool>> notices_;  // hotplug: (device, arrived), oldest first
  std::condition_variable wake_;
  std::chrono::milliseconds interval_;
  std::thread thread_;
};

}  // namespace oskadi::dfuse::usb
