#pragma once
// The DFU devices present, one record each, beside the process's one libusb
// context. The watcher keeps it current (hotplug, or a periodic re-scan);
// the layer, the window's list and the command-line tool read it. Records are
// handed out as shared, immutable snapshots, so a reader on one thread never
// sees a record change under it while another thread adds or drops one.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dfuse/usb/device.h"
#include "dfuse/usb/record.h"

struct libusb_device;

namespace oskadi::dfuse::usb {

// A reference to a libusb device, dropped when this goes.
struct DeviceUnref {
  void operator()(libusb_device* dev) const;
};
using DeviceRef = std::unique_ptr<libusb_device, DeviceUnref>;

class DeviceRegistry {
 public:
  using Record = std::shared_ptr<const DeviceRecord>;
  struct Change {
    bool arrived = false;
    Record record;  // the record that arrived, or the last one of the device that left
  };
  using Listener = std::function<void(const Change&)>;

  // The registry with a new libusb context; null, with libusb's reason in
  // `error`, when libusb cannot start.
  static std::shared_ptr<DeviceRegistry> Create(std::string* error = nullptr);
  ~DeviceRegistry();
  DeviceRegistry(const DeviceRegistry&) = delete;
  DeviceRegistry& operator=(const DeviceRegistry&) = delete;

  const std::shared_ptr<UsbContext>& Context() const { return usb_; }

  // Compares the devices on the bus with the records, by path and device:
  // drops the records of those that left and reads those that arrived. Known
  // devices are not asked anything. One libusb device list per call.
  void Scan();
  // libusb reports a device arriving or leaving.
  void Arrive(libusb_device* dev);
  void Leave(libusb_device* dev);
  // Reads the device at `path` again (its last read failed somewhere); the
  // new record, or null when the path is not known.
  Record Reread(const std::string& path);

  // A record with the device it describes, to open it without looking for
  // it; both null when the path is not known.
  struct Present {
    Record record;
    DeviceRef device;
  };

  // Snapshots; any thread.
  // The records of one DFU protocol (0: both), ordered by bus and port.
  std::vector<Record> Records(BYTE protocol = kProtocolDfuMode) const;
  Record Find(const std::string& path) const;
  // Find, with one scan of the bus first when the path is not known: a
  // device that arrived where nobody watches. `read`, when given, tells
  // whether that scan read the record just now.
  Record Locate(const std::string& path, bool* read = nullptr);
  // Locate, with the device.
  Present LocateDevice(const std::string& path);

  // One listener; each change reaches it in order, on the thread that made
  // the change. It must not change the registry. Once SetListener returns, a
  // listener it replaced is not called any more.
  void SetListener(Listener listener);

  // How many times the bus was listed (libusb_get_device_list).
  std::uint64_t BusScans() const;

 private:
  struct Entry {
    DeviceRef device;
    DfuInterfaceInfo info;  // what a new read of the device starts from
    Record record;
  };
  explicit DeviceRegistry(std::shared_ptr<UsbContext> usb) : usb_(std::move(usb)) {}
  Present FindPresent(const std::string& path) const;
  // Both with update_ held.
  void Add(libusb_device* dev, const std::string& path, const DfuInterfaceInfo& info);
  void Drop(const std::string& path);
  void Notify(bool arrived, const Record& record);

  std::shared_ptr<UsbContext> usb_;
  std::mutex update_;          // one change at a time, device reads included
  Listener listener_;          // guarded by update_
  mutable std::mutex mutex_;   // entries_ and scans_; never held across a device read
  std::map<std::string, Entry> entries_;
  std::uint64_t scans_ = 0;
};

}  // namespace oskadi::dfuse::usb
