# DfuSe devices over USB: device access, operations, enumeration and hotplug.
pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)
find_package(Threads REQUIRED)

add_library(oskadi_dfuse_usb STATIC
  ${CMAKE_CURRENT_LIST_DIR}/usb_layout.cpp
  ${CMAKE_CURRENT_LIST_DIR}/usb_requests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/usb_device.cpp
  ${CMAKE_CURRENT_LIST_DIR}/usb_operation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/usb_devices.cpp
)
target_link_libraries(oskadi_dfuse_usb PUBLIC oskadi_dfuse_core PkgConfig::LIBUSB Threads::Threads)
