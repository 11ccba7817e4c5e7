/*
 * Checks two conversions. The first turns a libusb error code into a TErrorKind: access, busy,
 * no-device and timeout get their own kinds, and the other codes tried, 0 among them, give kOther.
 * The second turns a device's status and state into report text, with DFU names for known values
 * and hex otherwise.
 */
#include <gtest/gtest.h>
#include <libusb.h>

#include "dfuse/failure.h"
#include "dfuse/usb/error_kind.h"

namespace oskadi::dfuse {
namespace {

TEST(ErrorKind, FollowsLibusbsCode) {
  const struct {
    int code;
    TErrorKind kind;
  } cases[] = {
      {LIBUSB_ERROR_ACCESS, TErrorKind::kPermission}, {LIBUSB_ERROR_BUSY, TErrorKind::kBusy},
      {LIBUSB_ERROR_NO_DEVICE, TErrorKind::kGone},    {LIBUSB_ERROR_TIMEOUT, TErrorKind::kTimeout},
      {LIBUSB_ERROR_PIPE, TErrorKind::kOther},        {LIBUSB_ERROR_IO, TErrorKind::kOther},
      {LIBUSB_ERROR_NOT_FOUND, TErrorKind::kOther},   {0, TErrorKind::kOther},
  };
  // libusb_error_name labels the failing case.
  for (const auto& c : cases) EXPECT_EQ(usb::KindOfUsbError(c.code), c.kind) << libusb_error_name(c.code);
}

TEST(ErrorKind, DeviceReportsUnderTheNamesOfDfu) {
  const struct {
    BYTE status, state;
    const char* text;
  } cases[] = {
      {STATUS_errWRITE, STATE_DFU_ERROR, "device reported errWRITE in dfuERROR"},
      {STATUS_errSTALLEDPKT, STATE_DFU_DOWNLOAD_IDLE, "device reported errSTALLEDPKT in dfuDNLOAD-IDLE"},
      {STATUS_OK, STATE_IDLE, "device reported OK in appIDLE"},
      {0x10, 0x91, "device reported status 0x10 in state 0x91"},
  };
  for (const auto& c : cases) EXPECT_EQ(DeviceReportedText(c.status, c.state), c.text);
}

}  // namespace
}  // namespace oskadi::dfuse
