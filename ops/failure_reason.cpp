/*
 * Turns a layer failure into the sentence a user reads: FailureText picks the wording by the
 * failure's kind, and falls back to the layer's message; FailureReason puts a prefix on it when a
 * backup could not write its file.
 */
#include "ops/failure_reason.h"

namespace oskadi::ops {

using dfuse::TErrorKind;

std::string PermissionHint() {
#ifdef _WIN32
  return "no access: the device needs the WinUSB driver; install the chip vendor's DFU driver package or bind "
         "WinUSB with Zadig (see README, Windows)";
#else
  return std::string("permission denied: install the udev rule ") + kUdevRuleFile + " (see README, Install)";
#endif
}

std::string FailureText(const dfuse::TFailure& f) {
  // Busy and permission ignore the message. Gone, timeout and the three fall-through kinds use it,
  // with "device error" when it is empty. kFile returns its own message, with the different
  // fallback "file error".
  const std::string message = f.message.empty() ? std::string("device error") : f.message;
  switch (f.kind) {
    case TErrorKind::kPermission: return PermissionHint();
    case TErrorKind::kBusy: return "device busy: in use by another program";
    case TErrorKind::kGone: return "device gone: " + message;
    case TErrorKind::kTimeout: return "timeout: " + message;
    case TErrorKind::kFile: return f.message.empty() ? std::string("file error") : f.message;
    case TErrorKind::kDeviceStatus:
    case TErrorKind::kOther:
    case TErrorKind::kNone: break;
  }
  return message;
}

std::string FailureReason(TOutcome outcome, const dfuse::TFailure& failure) {
  const std::string text = FailureText(failure);
  return outcome == TOutcome::kBackupFailed ? "the file could not be written: " + text : text;
}

}  // namespace oskadi::ops
