/*
 * Builds one DeviceRecord from a libusb device. The cached descriptor and the DFU interface info
 * fill in the identity and the alternates before anything is opened. A single open then reads the
 * device descriptor over the wire, the product and serial strings and, in DFU mode only, each
 * alternate's layout string. Each item that fails gets its own ReadFailure, and reading goes on.
 * After the close, the layouts are parsed and the quirk table may add a corrected layout per
 * alternate.
 */
#include "dfuse/usb/record.h"

#include <libusb.h>

#include "dfuse/usb/quirks.h"

namespace oskadi::dfuse::usb {
namespace {

ReadFailure Failure(int rc, const std::string& what) { return {rc, what + ": " + UsbErrorText(rc)}; }

// Over the wire, not from the system's cache, so a device that cannot answer shows here.
void ReadDeviceDescriptor(libusb_device_handle* h, DeviceRecord& r) {
  BYTE raw[18] = {};
  const int n = libusb_get_descriptor(h, LIBUSB_DT_DEVICE, 0, raw, sizeof raw);
  // The answer is taken only when all 18 bytes arrived, bLength is at least 18 and the type is
  // DEVICE. A negative count keeps libusb's error; any other count is recorded as malformed with
  // usbError 0.
  if (n == static_cast<int>(sizeof raw) && raw[0] >= 18 && raw[1] == LIBUSB_DT_DEVICE) {
    // Little-endian: bytes 0x83 and 0x04 at i give 0x0483.
    auto w = [&](int i) { return static_cast<WORD>(raw[i] | raw[i + 1] << 8); };
    r.descriptor = USB_DEVICE_DESCRIPTOR{raw[0], raw[1], w(2),    raw[4],  raw[5],  raw[6],  raw[7],
                                        w(8),   w(10),  w(12),   raw[14], raw[15], raw[16], raw[17]};
  } else if (n < 0) {
    r.descriptorFailure = Failure(n, "device descriptor");
  } else {
    r.descriptorFailure = ReadFailure{0, "device descriptor: malformed (" + std::to_string(n) + " bytes)"};
  }
}

void ReadString(StringReader& strings, BYTE index, const std::string& what, std::string& out,
                std::optional<ReadFailure>& failure) {
  if (const int rc = strings.Read(index, out); rc < 0) failure = Failure(rc, what);
}

// Once every string is in: the quirk table keys its rows by all of them.
void DecodeLayouts(DeviceRecord& r) {
  // The identity includes the serial and every layout string, so this must run only after all
  // strings were read.
  const auto identity = DeviceIdentity::Of(r);
  const auto quirks = Quirks::For(identity);
  for (std::size_t i = 0; i < r.alternates.size(); ++i) {
    auto& a = r.alternates[i];
    // An alternate whose string could not be read keeps its default-constructed parse.
    if (!a.failure) a.parsed = ParseMemoryLayout(a.layout);
    Quirk by{};
    // A correction is tried for each alternate, read or not. correctedBy keeps the Quirk bit so
    // AlternateRecord::Layout can fall back to `parsed` when a caller disables that bit.
    if (auto text = quirks.CorrectedLayout(identity, i, &by)) {
      a.corrected = ParseMemoryLayout(*text);
      a.correctedBy = static_cast<unsigned>(by);
    }
  }
}

}  // namespace

bool DeviceRecord::Complete() const {
  return !openFailure && !descriptorFailure && !productFailure && !serialFailure && !FailedLayout();
}

const AlternateRecord* DeviceRecord::FailedLayout() const {
  for (const auto& a : alternates)
    if (a.failure) return &a;
  return nullptr;
}

const AlternateRecord* DeviceRecord::Alternate(BYTE bAlternateSetting) const {
  for (const auto& a : alternates)
    if (a.bAlternateSetting == bAlternateSetting) return &a;
  return nullptr;
}

std::vector<TMapNote> DeviceRecord::MapNotes(unsigned disabledQuirks) const {
  std::vector<TMapNote> notes;
  for (const auto& a : alternates)
    if (const auto& parse = a.Layout(disabledQuirks); !parse.Ok()) notes.push_back({a.bAlternateSetting, parse.error});
  return notes;
}

std::optional<DfuInterfaceInfo> DfuInterfaceOf(libusb_device* dev) {
  DfuInterfaceInfo info;
  bool found = false;
  // Yields nothing when the lookup fails, finds no DFU interface, or the interface speaks neither
  // DFU protocol.
  if (FindDfuInterface(dev, 0, info, found) < 0 || !found) return std::nullopt;
  if (info.protocol != kProtocolDfuMode && info.protocol != kProtocolRuntime) return std::nullopt;
  return info;
}

DeviceRecord ReadDeviceRecord(libusb_device* dev, const DfuInterfaceInfo& info) {
  DeviceRecord r;
  r.where = PathOf(dev);
  r.path = FormatDevicePath(r.where);
  // Zero-initialised and the call's result unchecked, so a failed call leaves the identity and
  // string indexes at 0.
  libusb_device_descriptor cached{};
  libusb_get_device_descriptor(dev, &cached);
  r.idVendor = cached.idVendor;
  r.idProduct = cached.idProduct;
  r.bcdDevice = cached.bcdDevice;
  r.bMaxPacketSize0 = cached.bMaxPacketSize0;
  r.interfaceNumber = info.interfaceNumber;
  r.protocol = info.protocol;
  r.functional = info.functional;
  // Alternates are listed from the configuration even when the open fails later, each with an
  // empty layout.
  for (const auto& [alternate, iInterface] : info.alternates) {
    r.alternates.emplace_back();
    r.alternates.back().bAlternateSetting = alternate;
    r.alternates.back().iInterface = iInterface;
  }

  libusb_device_handle* h = nullptr;
  // A failed open returns at once: no descriptor, string or layout read, and no layouts decoded.
  if (const int rc = libusb_open(dev, &h); rc < 0) {
    r.openFailure = Failure(rc, "libusb_open");
    return r;
  }
  ReadDeviceDescriptor(h, r);
  StringReader strings(h);
  // The string indexes come from the cached descriptor, not from the one just read over the wire.
  ReadString(strings, cached.iProduct, "product string", r.product, r.productFailure);
  ReadString(strings, cached.iSerialNumber, "serial number string", r.serial, r.serialFailure);
  // A run-time interface names itself there; only DFU mode describes memory.
  if (r.DfuMode()) {
    for (auto& a : r.alternates)
      ReadString(strings, a.iInterface, "layout string of alternate " + std::to_string(a.bAlternateSetting), a.layout,
                 a.failure);
  }
  libusb_close(h);
  // Decoding needs only the stored strings, so the handle is already closed.
  if (r.DfuMode()) DecodeLayouts(r);
  return r;
}

}  // namespace oskadi::dfuse::usb
