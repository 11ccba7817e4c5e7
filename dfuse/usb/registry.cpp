/*
 * Keeps a map from device path to an entry holding a libusb device reference, the DFU interface
 * info and an immutable shared record. Scan, Arrive, Leave and Reread each take update_ first, so
 * only one change runs at a time, device reads included. mutex_ guards only the map and the scan
 * count, and is released around every ReadDeviceRecord and listener call. Add and Drop notify the
 * listener after the map has changed. Find, Records and FindPresent take only mutex_ and copy
 * shared pointers out.
 */
#include "dfuse/usb/registry.h"

#include <libusb.h>

#include <algorithm>
#include <tuple>

namespace oskadi::dfuse::usb {

void DeviceUnref::operator()(libusb_device* dev) const {
  if (dev) libusb_unref_device(dev);
}

std::shared_ptr<DeviceRegistry> DeviceRegistry::Create(std::string* error) {
  auto usb = UsbContext::Create(error);
  if (!usb) return nullptr;
  return std::shared_ptr<DeviceRegistry>(new DeviceRegistry(std::move(usb)));
}

DeviceRegistry::~DeviceRegistry() = default;  // the references go before the context

void DeviceRegistry::Scan() {
  std::lock_guard update(update_);
  libusb_device** list = nullptr;
  // scans_ counts the attempt even when listing fails; a failed list changes nothing else.
  const ssize_t n = libusb_get_device_list(usb_->get(), &list);
  {
    std::lock_guard lock(mutex_);
    ++scans_;
  }
  if (n < 0) return;
  std::map<std::string, std::pair<libusb_device*, DfuInterfaceInfo>> present;
  // Only devices with a DFU interface enter `present`. The list's pointers are borrowed, and Add
  // takes its own reference before the list is freed.
  for (ssize_t i = 0; i < n; ++i)
    if (auto info = DfuInterfaceOf(list[i]))
      present.emplace(FormatDevicePath(PathOf(list[i])), std::pair(list[i], std::move(*info)));

  // A device that left and came back on the same port is another device.
  std::vector<std::string> gone;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [path, entry] : entries_) {
      const auto it = present.find(path);
      // Such a path is dropped here and, being unknown afterwards, read again by the loop below.
      // So a board that re-enumerated on the same port between scans gives a leave notice and then
      // an arrival.
      if (it == present.end() || it->second.first != entry.device.get()) gone.push_back(path);
    }
  }
  for (const auto& path : gone) Drop(path);
  for (const auto& [path, found] : present) {
    bool known;
    {
      std::lock_guard lock(mutex_);
      // Checked under mutex_ only; entries_ cannot change meanwhile, because every writer holds
      // update_.
      known = entries_.count(path) != 0;
    }
    if (!known) Add(found.first, path, found.second);
  }
  // Freed with unref only after each Add has taken its own reference to the devices it keeps.
  libusb_free_device_list(list, 1);
}

void DeviceRegistry::Arrive(libusb_device* dev) {
  std::lock_guard update(update_);
  const auto info = DfuInterfaceOf(dev);
  if (!info) return;
  const std::string path = FormatDevicePath(PathOf(dev));
  {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(path);
    if (it != entries_.end() && it->second.device.get() == dev) return;  // a scan was quicker
  }
  Drop(path);  // its predecessor on this port, if its departure is still on the way
  Add(dev, path, *info);
}

void DeviceRegistry::Leave(libusb_device* dev) {
  std::lock_guard update(update_);
  std::string path;
  {
    std::lock_guard lock(mutex_);
    // Leave matches by device pointer, not path. A late departure of a device whose port a newer
    // device already took finds nothing and drops nothing.
    const auto it = std::find_if(entries_.begin(), entries_.end(),
                                 [&](const auto& e) { return e.second.device.get() == dev; });
    if (it == entries_.end()) return;
    path = it->first;
  }
  Drop(path);
}

DeviceRegistry::Record DeviceRegistry::Reread(const std::string& path) {
  std::lock_guard update(update_);
  libusb_device* dev = nullptr;
  DfuInterfaceInfo info;
  {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(path);
    if (it == entries_.end()) return nullptr;
    dev = it->second.device.get();  // stays referenced: only update_'s holder drops entries
    info = it->second.info;
  }
  // Read with only update_ held, so readers keep getting the old record until the new one is
  // swapped in. at() finds the path because nothing else can drop it while update_ is held.
  auto record = std::make_shared<const DeviceRecord>(ReadDeviceRecord(dev, info));
  std::lock_guard lock(mutex_);
  entries_.at(path).record = record;
  return record;
}

void DeviceRegistry::Add(libusb_device* dev, const std::string& path, const DfuInterfaceInfo& info) {
  // Read before insertion, so a reader never finds a path without a record.
  Record record = std::make_shared<const DeviceRecord>(ReadDeviceRecord(dev, info));
  {
    std::lock_guard lock(mutex_);
    entries_[path] = Entry{DeviceRef(libusb_ref_device(dev)), info, record};
  }
  Notify(true, record);
}

void DeviceRegistry::Drop(const std::string& path) {
  Record record;
  {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(path);
    if (it == entries_.end()) return;
    // Moved out before erase, so the listener receives the device's last record; erasing the entry
    // drops its libusb reference.
    record = std::move(it->second.record);
    entries_.erase(it);
  }
  Notify(false, record);
}

void DeviceRegistry::Notify(bool arrived, const Record& record) {
  // Called without mutex_, so the listener may read the registry; with no listener set, changes
  // pass silently.
  if (listener_) listener_(Change{arrived, record});
}

std::vector<DeviceRegistry::Record> DeviceRegistry::Records(BYTE protocol) const {
  std::vector<Record> out;
  {
    std::lock_guard lock(mutex_);
    // protocol 0 takes every entry.
    for (const auto& [path, entry] : entries_)
      if (protocol == 0 || entry.record->protocol == protocol) out.push_back(entry.record);
  }
  // The map orders by text, where "1-10" would come before "1-2".
  std::sort(out.begin(), out.end(), [](const Record& a, const Record& b) {
    // Bus first, then the port chain; equal keys come out in no guaranteed order, since std::sort
    // is not stable.
    return std::tie(a->where.bus, a->where.ports) < std::tie(b->where.bus, b->where.ports);
  });
  return out;
}

DeviceRegistry::Record DeviceRegistry::Find(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(path);
  return it == entries_.end() ? nullptr : it->second.record;
}

DeviceRegistry::Record DeviceRegistry::Locate(const std::string& path, bool* read) {
  // Stays false when the path was already known.
  if (read) *read = false;
  if (Record r = Find(path)) return r;
  Scan();
  Record r = Find(path);
  if (read) *read = r != nullptr;
  return r;
}

DeviceRegistry::Present DeviceRegistry::FindPresent(const std::string& path) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(path);
  if (it == entries_.end()) return {};
  // The extra reference is taken under mutex_, while the entry's own one keeps the device alive.
  // This lets the caller open the device even after the entry is dropped.
  return {it->second.record, DeviceRef(libusb_ref_device(it->second.device.get()))};
}

DeviceRegistry::Present DeviceRegistry::LocateDevice(const std::string& path) {
  if (Present p = FindPresent(path); p.record) return p;
  Scan();
  return FindPresent(path);
}

void DeviceRegistry::SetListener(Listener listener) {
  std::lock_guard update(update_);
  // Taking update_ waits for any change in progress, which is why a replaced listener is not
  // called once this returns.
  listener_ = std::move(listener);
}

std::uint64_t DeviceRegistry::BusScans() const {
  std::lock_guard lock(mutex_);
  return scans_;
}

}  // namespace oskadi::dfuse::usb
