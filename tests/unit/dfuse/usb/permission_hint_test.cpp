/*
 * Checks how a refused-access failure is recognised: from message text, from an errno and from a
 * libusb code. EACCES, EPERM and LIBUSB_ERROR_ACCESS count as refusals. Busy, missing-device,
 * other codes and empty text do not.
 */
#include <gtest/gtest.h>
#include <libusb.h>

#include <cerrno>
#include <cstring>

#include "dfuse/usb/permission_hint.h"

namespace oskadi::dfuse {
namespace {

TEST(PermissionHint, RecognisesRefusalsOnly) {
  const struct {
    std::string text;
    bool refused;
  } cases[] = {
      {"libusb_open: LIBUSB_ERROR_ACCESS (Access denied (insufficient permissions))", true},
      {std::string("open /dev/bus/usb/001/004: ") + std::strerror(EACCES), true},
      {std::string("claim: ") + std::strerror(EPERM), true},
      {"libusb_open: LIBUSB_ERROR_NO_DEVICE (No such device (it may have been disconnected))", false},
      {"libusb_claim_interface: LIBUSB_ERROR_BUSY (Resource busy)", false},
      {"device usb:1-1:0483:DF11 is not present", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsPermissionErrorText(c.text), c.refused) << c.text;
    // PermissionHintFor returns the fixed hint text for a refusal and an empty string for anything
    // else.
    EXPECT_EQ(PermissionHintFor(c.text), c.refused ? PermissionHint() : "") << c.text;
  }
  EXPECT_EQ(PermissionHint(), "permission denied: install the udev rule 70-oskadi-flash.rules (see README, Install)");

  for (const int e : {EACCES, EPERM}) EXPECT_TRUE(IsPermissionErrno(e)) << e;
  for (const int e : {0, ENODEV, EBUSY, ENOENT}) EXPECT_FALSE(IsPermissionErrno(e)) << e;
  EXPECT_TRUE(IsPermissionUsbError(LIBUSB_ERROR_ACCESS));
  for (const int e : {LIBUSB_SUCCESS, LIBUSB_ERROR_BUSY, LIBUSB_ERROR_NO_DEVICE, LIBUSB_ERROR_IO})
    EXPECT_FALSE(IsPermissionUsbError(e)) << e;
}

}  // namespace
}  // namespace oskadi::dfuse
