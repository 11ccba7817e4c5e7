#pragma once
// The device list records and the platform side of enumeration.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dfuse/usb/record.h"

namespace oskadi::device {

using DeviceRecordPtr = std::shared_ptr<const dfuse::usb::DeviceRecord>;

// One found DFU-mode interface. Only Record, SymLink, Handle and DevName are
// filled; the other fields are kept for the entry's shape and stay zero.
struct TDFUDeviceInfo {
  DeviceRecordPtr Record;  // the device as the registry read it; null when it could not be described
  std::string SymLink;     // its path
  std::uint16_t BufferSize = 0;
  std::uintptr_t Handle = 0;
  std::uint16_t VID = 0;
  std::uint16_t PID = 0;
  std::uint16_t VersionNumber = 0;
  std::u16string ManufacturerString;
  std::u16string ProductString;
  std::u16string SerialNumberString;
  std::string DevName;
};
using TDFUDeviceList = std::vector<TDFUDeviceInfo>;

inline constexpr std::uintptr_t kInvalidHandle = ~std::uintptr_t{0};

// The DFU-mode devices present, in a stable order, as their records; a null
// entry is one the platform reported but could not describe. Listing them
// asks no device anything.
class IDeviceEnumerator {
 public:
  virtual ~IDeviceEnumerator() = default;
  virtual std::vector<DeviceRecordPtr> EnumerateDfuInterfaces() = 0;
};

}  // namespace oskadi::device
