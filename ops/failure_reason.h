#pragma once
// A failure of the layer in the words a person acts on: decided by its kind,
// so the sentence about the udev rule follows a refusal of the system, not
// whatever the message happens to contain.
#include <string>

#include "dfuse/failure.h"
#include "ops/operation_run.h"

namespace oskadi::ops {

// The udev rule the install puts in place (see README, Install).
inline constexpr char kUdevRuleFile[] = "70-oskadi-flash.rules";

// "permission denied: install the udev rule 70-oskadi-flash.rules (see README, Install)";
// on Windows the sentence names the WinUSB driver instead.
std::string PermissionHint();

// permission: the udev sentence; busy: "device busy: in use by another
// program"; gone and timeout: "device gone: ...", "timeout: ..." with the
// layer's message; the others: the message itself ("device error" when the
// layer had none).
std::string FailureText(const dfuse::TFailure& failure);

// Why an operation that ended as `outcome` failed, as the tool's result line
// and the window's last line say it after "... failed: ": a backup that read
// the device but could not write its file says so before the reason.
std::string FailureReason(TOutcome outcome, const dfuse::TFailure& failure);

}  // namespace oskadi::ops
