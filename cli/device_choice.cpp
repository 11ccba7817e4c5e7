#include "cli/device_choice.h"

#include <algorithm>
#include <cctype>
#include <iostream>

#include "cli/escape.h"
#include "dfuse/usb/registry.h"
#include "ops/device_selection.h"
#include "ops/failure_reason.h"

namespace oskadi::cli {

using namespace oskadi::dfuse;

TChoice ChooseDevices(const char* command, const Args& args, bool all, TDfuseLibrary& library) {
  TChoice choice;
  const auto& registry = library.Devices().Registry();
  if (!registry) {
    std::cerr << "oskadi-dfu " << command << ": USB is not available: " << library.Devices().UsbError() << "\n";
    choice.exit = kExitDeviceError;
    return choice;
  }
  registry->Scan();
  const auto entries = registry->Records(usb::kProtocolDfuMode);
  const auto wanted = args.Value("--device");
  if (entries.empty()) {
    std::cerr << "oskadi-dfu " << command << ": No DFU device found.\n";
    choice.exit = kExitDeviceError;
  } else if (all) {
    for (const auto& e : entries) choice.paths.push_back(e->path);
  } else if (wanted) {
    const bool index = !wanted->empty() && std::all_of(wanted->begin(), wanted->end(),
                                                        [](unsigned char c) { return std::isdigit(c); });
    if (index) {
      const unsigned long long i = wanted->size() <= 6 ? std::stoull(*wanted) : entries.size();
      if (i < entries.size()) choice.paths.push_back(entries[i]->path);
    } else {
      for (const auto& e : entries)
        if (e->path == *wanted) choice.paths.push_back(e->path);
    }
    if (choice.paths.empty()) {
      std::cerr << "oskadi-dfu " << command << ": no DFU device " << (index ? "with index " : "at ") << Escaped(*wanted)
                << " (see 'oskadi-dfu list')\n";
      choice.exit = kExitDeviceError;
    }
  } else if (entries.size() > 1) {
    std::cerr << "oskadi-dfu " << command << ": " << entries.size()
              << " DFU devices are present; choose one with --device PATH|INDEX (see 'oskadi-dfu list')\n";
    choice.exit = kExitDeviceError;
  } else {
    choice.paths.push_back(entries[0]->path);
  }
  return choice;
}

bool Select(TDfuseLibrary& library, TDeviceRun& run) {
  const ops::TSelectedDevice s = ops::SelectDeviceForOperations(library, run.Path(), run);
  run.ops.SetSelection(s);
  if (!s.Selected()) {
    const std::string why = ops::FailureText(s.failure);
    if (s.failure.kind == TErrorKind::kPermission)
      run.Fail(kExitDeviceError, why);
    else if (s.reached == ops::TSelectedDevice::TStep::kOpen)
      run.Fail(kExitDeviceError, "cannot be opened: " + why);
    else
      run.Fail(kExitDeviceError, "its memory map could not be read: " + why);
    return false;
  }
  ops::ParseGuid(ops::DEFAULT_DFU_GUID, run.ops.DFU_GUID);
  if (!run.ops.CheckSelection()) {
    run.Fail(kExitDeviceError, "its memory map could not be read");
    return false;
  }
  return true;
}

}  // namespace oskadi::cli
