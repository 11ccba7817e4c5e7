/*
 * Formats the version of the libusb library in use as its major, minor and micro numbers joined by
 * dots.
 */
#include "dfuse/usb/version.h"

#include <libusb.h>

namespace oskadi::dfuse::usb {

std::string LibusbVersion() {
  const libusb_version* v = libusb_get_version();
  return std::to_string(v->major) + "." + std::to_string(v->minor) + "." + std::to_string(v->micro);
}

}  // namespace oskadi::dfuse::usb
