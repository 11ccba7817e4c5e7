/*
 * Recognises a refusal by the system rather than the device, whether it comes as an errno, a
 * libusb code or an error text, and turns it into the one udev-rule hint. PermissionHintFor
 * returns an empty string for any other text.
 */
#include "dfuse/usb/permission_hint.h"

#include <libusb.h>

#include <cerrno>
#include <cstring>

namespace oskadi::dfuse {

bool IsPermissionErrno(int err) { return err == EACCES || err == EPERM; }

bool IsPermissionUsbError(int libusbError) { return libusbError == LIBUSB_ERROR_ACCESS; }

bool IsPermissionErrorText(std::string_view text) {
  // The layer's texts carry libusb's error name; texts built from errno carry
  // strerror's words instead.
  for (const std::string_view mark : {std::string_view("LIBUSB_ERROR_ACCESS"), std::string_view(std::strerror(EACCES)),
                                      std::string_view(std::strerror(EPERM))})
    if (text.find(mark) != std::string_view::npos) return true;
  return false;
}

std::string PermissionHint() {
  return std::string("permission denied: install the udev rule ") + kUdevRuleFile + " (see README, Install)";
}

std::string PermissionHintFor(std::string_view text) {
  return IsPermissionErrorText(text) ? PermissionHint() : std::string();
}

}  // namespace oskadi::dfuse
