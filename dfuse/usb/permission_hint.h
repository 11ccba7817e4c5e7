#pragma once
// When the system, not the device, refuses us: the one sentence that tells the
// user what to do about it, for the command-line tool and the window alike.
#include <string>
#include <string_view>

namespace oskadi::dfuse {

// The udev rule the install puts in place (see README, Install).
inline constexpr char kUdevRuleFile[] = "70-oskadi-flash.rules";

// errno values that mean "not allowed" (EACCES, EPERM).
bool IsPermissionErrno(int err);
// libusb's code for the same (LIBUSB_ERROR_ACCESS).
bool IsPermissionUsbError(int libusbError);
// Whether an error text of the layer (TDfuseDevices::LastErrorText,
// OperationErrorText) reports such a refusal.
bool IsPermissionErrorText(std::string_view text);

// "permission denied: install the udev rule 70-oskadi-flash.rules (see README, Install)"
std::string PermissionHint();
// That sentence when `text` reports a refusal for lack of permission, else "".
std::string PermissionHintFor(std::string_view text);

}  // namespace oskadi::dfuse
