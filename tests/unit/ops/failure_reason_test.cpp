/*
 * Checks FailureText, which turns a TFailure into the sentence a user sees, and PermissionHint.
 * The kind picks the sentence's form. A permission failure always gives the udev hint, whatever
 * its message says. A busy device gets a fixed sentence that drops the message. A gone device or a
 * timeout adds a prefix to the message. Device-status, file and other failures show the message as
 * it is. An empty message falls back to "file error" or "device error".
 */
#include "ops/failure_reason.h"

#include <gtest/gtest.h>

namespace oskadi::ops {
namespace {

using dfuse::TErrorKind;

// The sentence follows the kind, never the words: a refusal with any message
// names the udev rule, and a message that merely mentions access does not.
TEST(FailureReason, TheKindDecidesTheSentence) {
  const std::string udev = "permission denied: install the udev rule 70-oskadi-flash.rules (see README, Install)";
  const struct {
    TErrorKind kind;
    std::string message, text;
  } cases[] = {
      {TErrorKind::kPermission, "libusb_open: LIBUSB_ERROR_ACCESS (Access denied (insufficient permissions))", udev},
      {TErrorKind::kPermission, "", udev},
      {TErrorKind::kOther, "libusb_open: LIBUSB_ERROR_ACCESS (Access denied (insufficient permissions))",
       "libusb_open: LIBUSB_ERROR_ACCESS (Access denied (insufficient permissions))"},
      {TErrorKind::kBusy, "usb:1-1:0483:DF11: claiming interface 0: LIBUSB_ERROR_BUSY (Resource busy)",
       "device busy: in use by another program"},
      {TErrorKind::kGone, "write 0x08000800: LIBUSB_ERROR_NO_DEVICE (No such device)",
       "device gone: write 0x08000800: LIBUSB_ERROR_NO_DEVICE (No such device)"},
      {TErrorKind::kTimeout, "erase 0x08000000: device still busy past the wait's bounds",
       "timeout: erase 0x08000000: device still busy past the wait's bounds"},
      {TErrorKind::kDeviceStatus, "erase 0x08000000: device reported errWRITE in dfuERROR",
       "erase 0x08000000: device reported errWRITE in dfuERROR"},
      {TErrorKind::kFile, "fw.dfu: no image for alternate setting 0", "fw.dfu: no image for alternate setting 0"},
      {TErrorKind::kFile, "", "file error"},
      {TErrorKind::kOther, "", "device error"},
  };
  for (const auto& c : cases) {
    dfuse::TFailure f;
    f.kind = c.kind;
    f.message = c.message;
    EXPECT_EQ(FailureText(f), c.text) << c.message;
  }
  // PermissionHint returns the same sentence that every permission failure gives.
  EXPECT_EQ(PermissionHint(), udev);
}

}  // namespace
}  // namespace oskadi::ops
