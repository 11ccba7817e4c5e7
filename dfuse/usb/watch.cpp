#include "dfuse/usb/watch.h"

#include <libusb.h>

namespace oskadi::dfuse::usb {
namespace {

int HotplugTrampoline(libusb_context*, libusb_device* dev, libusb_hotplug_event event, void* self) {
  static_cast<UsbDfuWatcher*>(self)->OnHotplug(dev, event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
  return 0;  // stay registered
}

}  // namespace

UsbDfuWatcher::UsbDfuWatcher(std::shared_ptr<DeviceRegistry> registry, Callback callback, Mode mode,
                             std::chrono::milliseconds rescanInterval)
    : registry_(std::move(registry)), callback_(std::move(callback)), interval_(rescanInterval) {
  if (!registry_) return;  // no USB at all: a watcher that never reports
  libusb_context* ctx = registry_->Context()->get();
  if (mode == Mode::kAuto && libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
    const int rc = libusb_hotplug_register_callback(
        ctx, static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
        LIBUSB_HOTPLUG_NO_FLAGS, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
        &HotplugTrampoline, this, &handle_);
    hotplug_ = rc == LIBUSB_SUCCESS;
  }
  // The first picture, after the registration so that nothing falls between
  // the two; a device plugged from now on counts as an arrival.
  registry_->Scan();
  registry_->SetListener([this](const DeviceRegistry::Change& c) {
    if (callback_) callback_(Event{c.arrived, c.record->path, c.record->protocol, c.record});
  });
  if (hotplug_) thread_ = std::thread([this] { EventLoop(); });
  else thread_ = std::thread([this] { RescanLoop(); });
}

UsbDfuWatcher::~UsbDfuWatcher() {
  if (!registry_) return;
  running_ = false;
  registry_->SetListener({});  // waits for a change under way; none is reported after it
  if (hotplug_) {
    libusb_hotplug_deregister_callback(registry_->Context()->get(), handle_);
    libusb_interrupt_event_handler(registry_->Context()->get());
  } else {
    std::lock_guard lock(mutex_);
    wake_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  notices_.clear();  // their references go while the context is still there
}

void UsbDfuWatcher::OnHotplug(libusb_device* dev, bool arrived) {
  if (!running_) return;
  {
    std::lock_guard lock(mutex_);
    notices_.emplace_back(DeviceRef(libusb_ref_device(dev)), arrived);
  }
  // Reading the device here would nest requests inside libusb's event handling.
  libusb_interrupt_event_handler(registry_->Context()->get());
}

void UsbDfuWatcher::TakeNotices() {
  for (;;) {
    std::pair<DeviceRef, bool> notice;
    {
      std::lock_guard lock(mutex_);
      if (notices_.empty() || !running_) return;
      notice = std::move(notices_.front());
      notices_.pop_front();
    }
    if (notice.second) registry_->Arrive(notice.first.get());
    else registry_->Leave(notice.first.get());
  }
}

void UsbDfuWatcher::EventLoop() {
  libusb_context* ctx = registry_->Context()->get();
  while (running_) {
    timeval tv{0, 200000};  // wakes regularly even if an interrupt is missed
    libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
    TakeNotices();
  }
}

void UsbDfuWatcher::RescanLoop() {
  std::unique_lock lock(mutex_);
  while (running_) {
    wake_.wait_for(lock, interval_, [this] { return !running_; });
    if (!running_) break;
    lock.unlock();
    registry_->Scan();  // reads only the devices it has not seen
    lock.lock();
  }
}

}  // namespace oskadi::dfuse::usb
