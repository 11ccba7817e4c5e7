#pragma once
// Which devices a device command runs on, and their selection for it.
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/device_run.h"
#include "dfuse/library.h"

namespace oskadi::cli {

struct TChoice {
  std::vector<std::string> paths;
  int exit = kExitOk;  // non-zero: nothing to run on, the reason printed
};

// The device --device names, every device with `all`, or the only one
// present, among the records of one scan of the bus by the layer's registry.
TChoice ChooseDevices(const char* command, const Args& args, bool all, dfuse::TDfuseLibrary& library);

// Opens the device and reads its map as the window's selection does, into
// the run's operations; on a refusal says why, naming the udev rule when the
// system denied access.
bool Select(dfuse::TDfuseLibrary& library, TDeviceRun& run);

}  // namespace oskadi::cli
