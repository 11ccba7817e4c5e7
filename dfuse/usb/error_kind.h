#pragma once
// What kind of failure a libusb error code stands for.
#include "dfuse/failure.h"

namespace oskadi::dfuse::usb {

// LIBUSB_ERROR_ACCESS: permission; _BUSY: another program holds the device;
// _NO_DEVICE: gone; _TIMEOUT: timeout; anything else (0 included: the
// device answered with something unusable): other.
TErrorKind KindOfUsbError(int libusbError);

}  // namespace oskadi::dfuse::usb
