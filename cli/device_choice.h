#pragma once
// Which devices a device command runs on, and their selection for it.
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/device_run.h"
#include "dfuse/layer/library.h"
#include "dfuse/usb/registry.h"
#include "dfuse/usb/watch.h"

namespace oskadi::cli {

struct TChoice {
  std::vector<dfuse::usb::DeviceRegistry::Record> records;  // as the registry read them
  int exit = kExitOk;  // non-zero: nothing to run on, the reason printed

  std::vector<std::string> Paths() const;
};

// The device --device or --serial names, every device with `all`, or the
// only one present, among the records of one scan of the bus by the layer's
// registry. With --wait [SECONDS], a choice that finds no device waits for
// one to arrive (followed with `waitMode`, hotplug where libusb has it), at
// most SECONDS when given; a signal ends the wait.
TChoice ChooseDevices(const char* command, const Args& args, bool all, dfuse::TDfuseLibrary& library,
                      dfuse::usb::UsbDfuWatcher::Mode waitMode = dfuse::usb::UsbDfuWatcher::Mode::kAuto);

// A serial number as `list` shows it and --serial takes it: "-" for none,
// and a byte that is a space, a backslash or not printable as \xHH, so that it
// stays one word on the line.
std::string ShownSerial(const std::string& serial);
// The serial as `list` shows a device's: "?" when it could not be read.
std::string SerialColumn(const dfuse::usb::DeviceRecord& record);

// Opens the device and reads its map as the window's selection does, into
// the run's operations; on a refusal says why, naming the udev rule when the
// system denied access.
bool Select(dfuse::TDfuseLibrary& library, TDeviceRun& run);

}  // namespace oskadi::cli
