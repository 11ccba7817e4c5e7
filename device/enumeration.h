#pragma once
// The device list records and the platform side of enumeration.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace oskadi::device {

// One found DFU-mode interface. Only SymLink, Handle and DevName are filled;
// the other fields are kept for the record's shape and stay zero.
struct TDFUDeviceInfo {
  std::string SymLink;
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

// What the platform reports of one interface: its path (absent when it could
// not be read) and its description (absent when it could not be read).
struct FoundInterface {
  std::optional<std::string> path;
  std::optional<std::string> description;
};

// The DFU-mode interfaces present, in a stable order.
class IDeviceEnumerator {
 public:
  virtual ~IDeviceEnumerator() = default;
  virtual std::vector<FoundInterface> EnumerateDfuInterfaces() = 0;
};

}  // namespace oskadi::device
