#pragma once
// Why a call of the layer failed, beyond its result code: what kind of
// failure it was, the layer's own words for it, and the device's DFU status
// and state when the device reported one. The result code keeps its meaning;
// this travels beside it, so the program can tell a person what happened and
// what to do about it.
#include <string>

#include "dfuse/types.h"

namespace oskadi::dfuse {

enum class TErrorKind {
  kNone,          // no failure
  kPermission,    // the system refused access to the device
  kBusy,          // the device is in use by another program
  kGone,          // the device is no longer there
  kDeviceStatus,  // the device reported an error status
  kTimeout,       // the device did not answer, or stayed busy, in time
  kFile,          // a file is missing, unreadable, damaged or unwritable
  kOther,
};

struct TFailure {
  TErrorKind kind = TErrorKind::kNone;
  std::string message;       // "erase 0x08000000: device reported errWRITE in dfuERROR"
  bool statusKnown = false;  // bStatus and bState hold what the device reported
  BYTE bStatus = STATUS_OK;
  BYTE bState = STATE_DFU_IDLE;

  bool Failed() const { return kind != TErrorKind::kNone; }
};

// The names DFU 1.1 gives them: "errWRITE", "dfuERROR"; a value it does not
// name reads "status 0x2A", "state 0x91".
std::string DfuStatusName(BYTE status);
std::string DfuStateName(BYTE state);
// "device reported errWRITE in dfuERROR"
std::string DeviceReportedText(BYTE status, BYTE state);

}  // namespace oskadi::dfuse
