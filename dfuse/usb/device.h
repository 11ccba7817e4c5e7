#pragma once
// libusb underneath the layer: the context, device paths, finding a device's
// DFU interface and its functional descriptor, and an opened, claimed device.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dfuse/types.h"
#include "dfuse/usb/requests.h"

struct libusb_context;
struct libusb_device;
struct libusb_device_handle;

namespace oskadi::dfuse::usb {

inline constexpr BYTE kDfuClass = 0xFE;
inline constexpr BYTE kDfuSubclass = 0x01;
inline constexpr BYTE kProtocolRuntime = 0x01;
inline constexpr BYTE kProtocolDfuMode = 0x02;
inline constexpr BYTE kFunctionalDescriptorType = 0x21;
inline constexpr WORD kDfuseVersion = 0x011A;

class DeviceRegistry;

// A libusb context. Only the device registry makes one, and the program makes
// one registry (the DfuSe layer's), so everything that talks to USB in the
// process shares this one context.
class UsbContext {
 public:
  ~UsbContext();
  libusb_context* get() const { return ctx_; }

 private:
  friend class DeviceRegistry;
  // nullptr with the reason in `error` when libusb cannot start.
  static std::shared_ptr<UsbContext> Create(std::string* error = nullptr);
  explicit UsbContext(libusb_context* c) : ctx_(c) {}
  libusb_context* ctx_;
};

// "usb:<bus>-<port>[.<port>...]:<VID>:<PID>", e.g. "usb:1-1.2:0483:DF11": the
// physical place plus the identity, so it stays the same while the device
// stays plugged and differs between two boards with equal serial numbers.
struct DevicePath {
  BYTE bus = 0;
  std::vector<BYTE> ports;
  WORD vid = 0;
  WORD pid = 0;
  friend bool operator==(const DevicePath&, const DevicePath&) = default;
};
std::string FormatDevicePath(const DevicePath& p);
std::optional<DevicePath> ParseDevicePath(std::string_view text);
DevicePath PathOf(libusb_device* dev);

// What a device's active configuration says about one DFU interface.
struct DfuInterfaceInfo {
  BYTE interfaceNumber = 0;
  BYTE protocol = 0;
  std::vector<std::pair<BYTE, BYTE>> alternates;  // (bAlternateSetting, iInterface)
  std::optional<DFU_FUNCTIONAL_DESCRIPTOR> functional;
};
// The first interface with class 0xFE/0x01 and the given protocol (0 = either).
// Returns a libusb error (< 0) or 0, with found = false when there is none.
int FindDfuInterface(libusb_device* dev, BYTE protocol, DfuInterfaceInfo& info, bool& found);

// The DFU functional descriptor within a descriptor's extra bytes, walked by
// bLength; 7-byte descriptors (no bcdDFUVersion) are accepted.
std::optional<DFU_FUNCTIONAL_DESCRIPTOR> FindFunctionalDescriptor(const BYTE* extra, std::size_t length);

// The block length to use: the descriptor's value, defaulted when it reads 0
// or 0xFFFF, at most 4096 (what Linux usbfs takes in one control transfer) and
// at least the control endpoint's packet size.
WORD ClampTransferSize(WORD wTransferSize, BYTE bMaxPacketSize0);

// Reads a device's string descriptors as ASCII (anything else reads '?', as
// libusb's own conversion has it). The language list is asked for once, with
// the first string, not again before each one.
class StringReader {
 public:
  explicit StringReader(libusb_device_handle* h) : h_(h) {}
  // The string's length, or a libusb error (< 0) with `out` empty. Index 0
  // names no string: empty, and nothing is asked.
  int Read(BYTE index, std::string& out);

 private:
  libusb_device_handle* h_;
  std::optional<WORD> language_;  // known once it was read
};

// An open device with its DFU interface claimed; releases both when destroyed.
class OpenDfuDevice final : public ControlTransport {
 public:
  struct Error {
    DWORD request = 0;  // STDFU_RQ_* under way
    int usbError = 0;
    std::string text;
  };
  // Opens `dev` and claims `interfaceNumber`, the DFU interface its record
  // names. `dev` null: the device is not present.
  static std::unique_ptr<OpenDfuDevice> Open(libusb_device* dev, BYTE interfaceNumber, Error& error);
  ~OpenDfuDevice() override;

  int Control(BYTE requestType, BYTE request, WORD value, WORD index, BYTE* data, WORD length,
              unsigned timeoutMs) override;
  int SelectAlternate(BYTE alternate);
  libusb_device_handle* handle() const { return h_; }
  BYTE interfaceNumber() const { return interface_; }

 private:
  OpenDfuDevice() = default;
  libusb_device_handle* h_ = nullptr;
  bool claimed_ = false;
  BYTE interface_ = 0;
};

}  // namespace oskadi::dfuse::usb
