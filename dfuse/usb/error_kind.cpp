#include "dfuse/usb/error_kind.h"

#include <libusb.h>

namespace oskadi::dfuse::usb {

TErrorKind KindOfUsbError(int libusbError) {
  switch (libusbError) {
    case LIBUSB_ERROR_ACCESS: return TErrorKind::kPermission;
    case LIBUSB_ERROR_BUSY: return TErrorKind::kBusy;
    case LIBUSB_ERROR_NO_DEVICE: return TErrorKind::kGone;
    case LIBUSB_ERROR_TIMEOUT: return TErrorKind::kTimeout;
    default: return TErrorKind::kOther;
  }
}

}  // namespace oskadi::dfuse::usb
