// list: which DFU devices are present, and with --verbose their memory maps,
// so a technician can pick one and see what it will take.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/commands.h"
#include "cli/escape.h"
#include "cli/device_choice.h"
#include "dfuse/error_text.h"
#include "dfuse/layer/library.h"
#include "dfuse/result_codes.h"
#include "dfuse/usb/error_kind.h"
#include "dfuse/usb/quirks.h"
#include "dfuse/usb/registry.h"
#include "ops/failure_reason.h"
#include "ops/option_bytes.h"

namespace oskadi::cli {

namespace {

using namespace oskadi::dfuse;

std::string Hex(unsigned value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*X", digits, value);
  return buf;
}

// bcdDevice 0x2200 reads "22.00".
std::string Bcd(WORD bcd) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%x.%02x", bcd >> 8, bcd & 0xFFu);
  return buf;
}

std::string Size(DWORD bytes) {
  return bytes != 0 && bytes % 1024 == 0 ? std::to_string(bytes / 1024) + " KiB" : std::to_string(bytes) + " B";
}

std::string Rights(BYTE type) {
  std::string r = "---";
  if (type & BIT_READABLE) r[0] = 'R';
  if (type & BIT_WRITEABLE) r[1] = 'W';
  if (type & BIT_ERASABLE) r[2] = 'E';
  return r;
}

std::string Pad(std::string s, std::size_t width, bool right = false) {
  if (s.size() < width) s.insert(right ? 0 : s.size(), width - s.size(), ' ');
  return s;
}

// Why something failed: the sentence about the udev rule when the system
// refused us, else the result text with libusb's reason.
std::string Reason(const char* func, DWORD code, TErrorKind kind, const std::string& detail) {
  if (kind == TErrorKind::kPermission) return ops::PermissionHint();
  std::string text = HandleSTDFUErrCode(func, code);
  if (!detail.empty()) text += (text.back() == ' ' ? "" : "; ") + detail;
  return text;
}

std::string Reason(const char* func, DWORD code, const usb::ReadFailure& failure) {
  return Reason(func, code, usb::KindOfUsbError(failure.usbError), failure.text);
}

std::string Reason(TDfuseLibrary& library, const char* func, DWORD code) {
  const TFailure failure = library.LastError();
  return Reason(func, code, failure.kind, failure.message);
}

struct Row {
  std::string version = "-";
  std::string serial;
  std::string trailer;  // product, or why the device could not be opened
  bool opened = false;
};

// From the record the scan read: the device is not asked again.
Row Describe(const usb::DeviceRecord& record) {
  Row row;
  row.serial = SerialColumn(record);
  if (record.openFailure) {
    row.trailer = "cannot open: " + Escaped(Reason("STDFU_Open", STDFU_OPENDRIVERERROR, *record.openFailure));
    return row;
  }
  row.opened = true;
  if (record.descriptor) row.version = Bcd(record.descriptor->bcdDevice);
  row.trailer = record.product.empty() ? "(no product name)" : Escaped(record.product);
  if (record.descriptorFailure)
    row.trailer += "  (device descriptor unreadable: " +
                   Escaped(Reason("STDFU_GetDeviceDescriptor", STDFU_ERRORDESCRIPTORBUILDING, *record.descriptorFailure)) +
                   ")";
  return row;
}

void PrintMap(TDfuseLibrary& library, const usb::DeviceRecord& record) {
  PMAPPING mapping = nullptr;
  DWORD count = 0;
  const DWORD rc = library.STDFUPRT_CreateMappingFromDevice(record.path.c_str(), &mapping, &count);
  if (rc != STDFU_NOERROR) {
    std::cout << "    cannot read the memory map: "
              << Escaped(Reason(library, "STDFUPRT_CreateMappingFromDevice", rc)) << "\n";
    return;
  }
  // On success the text holds what the layout strings had wrong, if anything.
  if (const std::string notes = library.Devices().LastErrorText(); !notes.empty())
    std::cout << "    note: " << Escaped(notes) << "\n";
  for (DWORD a = 0; a < count; ++a) {
    const TMapping& m = mapping[a];
    std::cout << "    alt " << unsigned(m.nAlternate) << ": " << Escaped(m.Name) << " (" << m.NbSectors
              << (m.NbSectors == 1 ? " sector" : " sectors") << ")\n";
    if (m.NbSectors == 0 || !m.pSectors) continue;
    std::cout << "      sector  start       end         size      rights\n";
    for (DWORD s = 0; s < m.NbSectors; ++s) {
      const TMappingsector& sec = m.pSectors[s];
      // Computed wide: a sector reaching the top of the address space must not wrap.
      const unsigned long long end = static_cast<unsigned long long>(sec.dwStartAddress) + sec.dwSectorSize - 1;
      std::cout << "      " << Pad(std::to_string(sec.dwSectorIndex), 6, true) << "  0x"
                << Hex(sec.dwStartAddress, 8) << "  0x"
                << (sec.dwSectorSize ? Hex(static_cast<unsigned>(end), 8) : std::string("--------")) << "  "
                << Pad(Size(sec.dwSectorSize), 8, true) << "  " << Rights(sec.bSectorType) << "\n";
    }
  }
}

// Where the option bytes are, and whether `options` can name their fields.
void PrintOptionBytes(const usb::DeviceRecord& record, const usb::Family* family) {
  for (const auto& alt : record.alternates) {
    const usb::LayoutParse& parsed = alt.Layout();
    if (!parsed.Ok() || parsed.layout.sectors.empty() || !ops::option_bytes::OptionBytesTargetName(parsed.layout.name))
      continue;
    std::uint64_t size = 0;
    for (const Sector& s : parsed.layout.sectors) size += s.size;
    const ops::option_bytes::Layout* layout = family ? ops::option_bytes::LayoutFor(family->part) : nullptr;
    std::cout << "    option bytes: alt " << unsigned(alt.bAlternateSetting) << ", 0x"
              << Hex(parsed.layout.sectors.front().address, 8) << ", " << size << " bytes"
              << (layout && layout->size == size ? std::string(" (fields as ") + layout->source + "; see 'oskadi-dfu options')"
                                                 : std::string(" (layout not known: 'oskadi-dfu options' shows them raw)"))
              << "\n";
    return;
  }
}

}  // namespace

int RunList(const std::vector<std::string>& argv) {
  const Args args(argv, {"--verbose"}, {});
  args.Expect(0, "nothing");
  TDfuseLibrary library;
  const auto& registry = library.Devices().Registry();
  if (!registry) {
    std::cerr << "oskadi-dfu list: USB is not available: " << library.Devices().UsbError() << "\n";
    return kExitDeviceError;
  }
  registry->Scan();
  const auto records = registry->Records(usb::kProtocolDfuMode);
  if (records.empty()) {
    // On stderr, so that a script counting lines on stdout counts devices.
    std::cerr << "No DFU device found.\n";
    return kExitOk;
  }
  std::size_t pathWidth = 0, serialWidth = 0;
  std::vector<Row> rows;
  for (const auto& r : records) {
    rows.push_back(Describe(*r));
    pathWidth = std::max(pathWidth, r->path.size());
    serialWidth = std::max(serialWidth, rows.back().serial.size());
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& r = *records[i];
    const Row& row = rows[i];
    std::cout << i << "  " << Pad(r.path, pathWidth) << "  " << Hex(r.idVendor, 4) << ":" << Hex(r.idProduct, 4)
              << "  " << Pad(row.version, 5) << "  " << Pad(row.serial, serialWidth) << "  " << row.trailer << "\n";
    if (args.Flag("--verbose") && row.opened) {
      // Named only when the identity is one the layer knows: VID:PID, bcdDevice and layouts.
      const usb::Family* family = usb::FindFamily(usb::DeviceIdentity::Of(r));
      if (family) std::cout << "    family: " << family->name << " (" << family->part << ")\n";
      PrintOptionBytes(r, family);
      PrintMap(library, r);
    }
  }
  return kExitOk;
}

}  // namespace oskadi::cli
