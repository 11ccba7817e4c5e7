#include "dfuse/usb/error_kind.h"

#include <libusb.h>

namespace oskadi::dfuse::usb {

TErrorKind KindOfUsbError(int libusbError) {
  switch (libusbError) {
    case LIBUSB_ERROR_ACCESS: return TErrorKind::kPermission;
#ifdef _WIN32
    // Windows' libusb opens only devices bound to WinUSB: a device without
    // that driver is one the user has not been given access to yet.
    case LIBUSB_ERROR_NOT_SUPPORTED: return TErrorKind::kPermission;
#endif
    case LIBUSB_ERROR_BUSY: return TErrorKind::kBusy;
    case LIBUSB_ERROR_NO_DEVICE: return TErrorKind::kGone;
    case LIBUSB_ERROR_TIMEOUT: return TErrorKind::kTimeout;
    default: return TErrorKind::kOther;
  }
}

}  // namespace oskadi::dfuse::usb
