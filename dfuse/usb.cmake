# DfuSe devices over USB: device access, operations, enumeration and hotplug.
pkg_check_modules(LIBUSB REQUIRED IMPORTED_TARGET libusb-1.0)
find_package(Threads REQUIRED)

add_library(oskadi_dfuse_usb STATIC
  ${CMAKE_CURRENT_LIST_DIR}/usb_layout.cpp
  ${CMAKE_CURRENT_LIST_DIR}/usb_requests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/usb_device.cpp
  ${CMAKE_CURRENT_LIST_DIR}/usb_operation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/usb_devices.cpp
  ${CMAKE_CURRENT_LIST_DIR}/usb_watch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/permission_hint.cpp
)
target_link_libraries(oskadi_dfuse_usb PUBLIC oskadi_dfuse_core PkgConfig::LIBUSB Threads::Threads)

# The whole layer, once the file half is there.
if(TARGET oskadi_dfuse_files)
  add_library(oskadi_dfuse STATIC ${CMAKE_CURRENT_LIST_DIR}/library.cpp)
  target_link_libraries(oskadi_dfuse PUBLIC oskadi_dfuse_files oskadi_dfuse_usb)
endif()
