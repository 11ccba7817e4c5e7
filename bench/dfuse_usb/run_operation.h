#pragma once
// Runs one operation of the layer to its end, polling its status every
// `poll`; false, with the reason on stderr, when it failed.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "dfuse/result_codes.h"
#include "dfuse/usb/devices.h"

namespace oskadi::bench {

inline bool RunOperation(dfuse::TDfuseDevices& layer, dfuse::DWORD operation, dfuse::HANDLE image,
                         const std::string& path, std::chrono::microseconds poll) {
  dfuse::DFUThreadContext c;
  c.Operation = operation;
  c.hImage = image;
  c.bDontSendFFTransfersForUpgrade = operation == dfuse::OPERATION_UPGRADE ? -1 : 0;
  std::snprintf(c.szDevLink, sizeof c.szDevLink, "%s", path.c_str());
  dfuse::DWORD code = 0;
  if (layer.STDFUPRT_LaunchOperation(&c, &code) != dfuse::STDFUPRT_NOERROR) return false;
  for (;;) {
    dfuse::DFUThreadContext st;
    if (layer.STDFUPRT_GetOperationStatus(code, &st) != dfuse::STDFUPRT_NOERROR) {
      std::fprintf(stderr, "operation failed: %s\n", layer.LastError().message.c_str());
      return false;
    }
    if (st.Percent == 100) return true;
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace oskadi::bench
