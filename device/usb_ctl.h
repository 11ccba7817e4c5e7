#pragma once
#include <QObject>
#include <functional>
#include <memory>

namespace oskadi::dfuse::usb {
class DeviceRegistry;
class UsbDfuWatcher;
}  // namespace oskadi::dfuse::usb

namespace oskadi::device {

// Tells the window when a DFU device (in DFU or in application mode) is
// plugged in or unplugged. The notices come from the watcher's thread, which
// has already put the arriving device's record into the registry (or taken
// the leaving one's out); the events run on the thread that owns this object,
// one after another, in order.
class TUSBCtl : public QObject {
  Q_OBJECT
 public:
  using TNotifyEvent = std::function<void(TUSBCtl* Sender)>;

  explicit TUSBCtl(std::shared_ptr<dfuse::usb::DeviceRegistry> devices, QObject* parent = nullptr);
  ~TUSBCtl() override;

  TNotifyEvent OnUSBArrival;
  TNotifyEvent OnUSBRemoval;

  // Starts watching; true when libusb delivers hotplug notices (otherwise the
  // bus is re-scanned periodically, which raises the same events).
  bool USBRegister();
  // One notice, on the owner's thread.
  void WMDeviceChange(bool arrived);

 private:
  std::shared_ptr<dfuse::usb::DeviceRegistry> devices_;
  std::unique_ptr<dfuse::usb::UsbDfuWatcher> watcher_;
};

}  // namespace oskadi::device
