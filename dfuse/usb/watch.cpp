#include "dfuse/usb/watch.h"

#include <libusb.h>

#include <algorithm>
#include <set>

namespace oskadi::dfuse::usb {
namespace {

bool Describe(libusb_device* dev, BYTE protocol, DfuDeviceEntry& e) {
  DfuInterfaceInfo info;
  bool found = false;
  if (FindDfuInterface(dev, protocol, info, found) < 0 || !found) return false;
  if (info.protocol != kProtocolDfuMode && info.protocol != kProtocolRuntime) return false;
  const DevicePath p = PathOf(dev);
  e.path = FormatDevicePath(p);
  e.vid = p.vid;
  e.pid = p.pid;
  e.protocol = info.protocol;
  return true;
}

bool Before(libusb_device* a, libusb_device* b) {
  const DevicePath pa = PathOf(a), pb = PathOf(b);
  return std::tie(pa.bus, pa.ports) < std::tie(pb.bus, pb.ports);
}

int HotplugTrampoline(libusb_context*, libusb_device* dev, libusb_hotplug_event event, void* self) {
  static_cast<UsbDfuWatcher*>(self)->OnHotplug(dev, event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
  return 0;  // stay registered
}

}  // namespace

std::vector<DfuDeviceEntry> ListDfuDevices(UsbContext& ctx, BYTE protocol) {
  std::vector<DfuDeviceEntry> out;
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(ctx.get(), &list);
  if (n < 0) return out;
  std::vector<libusb_device*> devices(list, list + n);
  std::sort(devices.begin(), devices.end(), Before);
  for (libusb_device* dev : devices) {
    DfuDeviceEntry e;
    if (!Describe(dev, protocol, e)) continue;
    libusb_device_descriptor d{};
    libusb_device_handle* h = nullptr;
    // A device we may not open is still listed; it just has no name.
    if (libusb_get_device_descriptor(dev, &d) == 0 && d.iProduct != 0 && libusb_open(dev, &h) == 0) {
      ReadAsciiString(h, d.iProduct, e.product);
      libusb_close(h);
    }
    out.push_back(std::move(e));
  }
  libusb_free_device_list(list, 1);
  return out;
}

UsbDfuWatcher::UsbDfuWatcher(std::shared_ptr<UsbContext> ctx, Callback callback, Mode mode,
                             std::chrono::milliseconds rescanInterval)
    : ctx_(std::move(ctx)), callback_(std::move(callback)), interval_(rescanInterval) {
  if (!ctx_) ctx_ = UsbContext::Create();
  if (!ctx_) return;  // no USB at all: a watcher that never reports
  if (mode == Mode::kAuto && libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
    const int rc = libusb_hotplug_register_callback(
        ctx_->get(),
        static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
        LIBUSB_HOTPLUG_NO_FLAGS, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
        &HotplugTrampoline, this, &handle_);
    hotplug_ = rc == LIBUSB_SUCCESS;
  }
  if (hotplug_) {
    // Devices present now are known, so that their removal is reported.
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx_->get(), &list);
    {
      std::lock_guard lock(mutex_);
      for (ssize_t i = 0; i < n; ++i) {
        DfuDeviceEntry e;
        if (Describe(list[i], 0, e)) known_[list[i]] = Event{false, e.path, e.protocol};
      }
    }
    if (n >= 0) libusb_free_device_list(list, 1);
    thread_ = std::thread([this] { EventLoop(); });
  } else {
    // The first picture is taken here, not on the thread: a device plugged
    // right after the watcher was made must count as an arrival.
    for (const auto& e : ListDfuDevices(*ctx_, 0)) present_.emplace(e.path, e.protocol);
    thread_ = std::thread([this] { RescanLoop(); });
  }
}

UsbDfuWatcher::~UsbDfuWatcher() {
  running_ = false;
  if (hotplug_) {
    libusb_hotplug_deregister_callback(ctx_->get(), handle_);
    libusb_interrupt_event_handler(ctx_->get());
  } else {
    std::lock_guard lock(mutex_);
    wake_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

void UsbDfuWatcher::OnHotplug(libusb_device* dev, bool arrived) {
  auto* w = this;
  if (!w->running_) return;
  Event e;
  {
    std::lock_guard lock(w->mutex_);
    if (arrived) {
      DfuDeviceEntry entry;
      if (!Describe(dev, 0, entry)) return;
      e = Event{true, entry.path, entry.protocol};
      w->known_[dev] = e;
    } else {
      // A device that left cannot always be read any more: report what it was.
      const auto it = w->known_.find(dev);
      if (it == w->known_.end()) return;
      e = it->second;
      e.arrived = false;
      w->known_.erase(it);
    }
  }
  if (w->callback_) w->callback_(e);
}

void UsbDfuWatcher::EventLoop() {
  while (running_) {
    timeval tv{0, 200000};  // wakes regularly even if an interrupt is missed
    libusb_handle_events_timeout_completed(ctx_->get(), &tv, nullptr);
  }
}

void UsbDfuWatcher::RescanLoop() {
  auto snapshot = [this] {
    std::map<std::string, BYTE> now;
    for (const auto& e : ListDfuDevices(*ctx_, 0)) now.emplace(e.path, e.protocol);
    return now;
  };
  auto before = std::move(present_);
  std::unique_lock lock(mutex_);
  while (running_) {
    wake_.wait_for(lock, interval_, [this] { return !running_; });
    if (!running_) break;
    lock.unlock();
    const auto now = snapshot();
    for (const auto& [path, protocol] : before)
      if (!now.count(path) && callback_) callback_(Event{false, path, protocol});
    for (const auto& [path, protocol] : now)
      if (!before.count(path) && callback_) callback_(Event{true, path, protocol});
    before = now;
    lock.lock();
  }
}

}  // namespace oskadi::dfuse::usb
