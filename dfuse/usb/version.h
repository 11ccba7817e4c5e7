#pragma once
#include <string>

namespace oskadi::dfuse::usb {

// The libusb the layer runs on, "1.0.26".
std::string LibusbVersion();

}  // namespace oskadi::dfuse::usb
