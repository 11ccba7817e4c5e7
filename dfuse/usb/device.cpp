/*
 * Reaches DfuSe devices through libusb: a shared library context, a text path of bus, port chain
 * and ids that is formatted and parsed back, the lookup of the DFU interface with its alternates
 * and functional descriptor in a configuration, string descriptors read as ASCII, and an open
 * handle. OpenDfuDevice::Open opens the device and claims one interface; Control and
 * SelectAlternate then act through that handle, and the destructor releases the claim before
 * closing it.
 */
#include "dfuse/usb/device.h"

#include <libusb.h>

#include <cstdio>

namespace oskadi::dfuse::usb {

std::shared_ptr<UsbContext> UsbContext::Create(std::string* error) {
  libusb_context* c = nullptr;
  const int rc = libusb_init(&c);
  if (rc < 0) {
    if (error) *error = "libusb_init: " + UsbErrorText(rc);
    return nullptr;
  }
  // The context is exited in the destructor, so it lives as long as the last shared_ptr to it.
  return std::shared_ptr<UsbContext>(new UsbContext(c));
}

UsbContext::~UsbContext() { libusb_exit(ctx_); }

std::string FormatDevicePath(const DevicePath& p) {
  // Bus 1, ports {2,4}, ids 0x1234 and 0xABCD give "usb:1-2.4:1234:ABCD"; ids always take four
  // upper-case hex digits.
  std::string s = "usb:" + std::to_string(p.bus) + "-";
  for (std::size_t i = 0; i < p.ports.size(); ++i) {
    if (i) s += '.';
    s += std::to_string(p.ports[i]);
  }
  char ids[16];
  std::snprintf(ids, sizeof ids, ":%04X:%04X", p.vid, p.pid);
  return s + ids;
}

namespace {

// Reads the leading digits of `s` in base 10 or 16 (either letter case), stops at the first other
// character and consumes only on success; no digit, more than maxDigits digits or a value past max
// fails. The check after each digit keeps v within max, so it cannot overflow.
std::optional<unsigned> Number(std::string_view& s, int base, std::size_t maxDigits, unsigned max) {
  unsigned v = 0;
  std::size_t n = 0;
  while (n < s.size()) {
    const char c = s[n];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else break;
    v = v * base + d;
    // Too many digits fails rather than stopping: bus "1234" is refused, not read as 123.
    if (++n > maxDigits || v > max) return std::nullopt;
  }
  if (n == 0) return std::nullopt;
  s.remove_prefix(n);
  return v;
}

bool Take(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

}  // namespace

// The inverse of FormatDevicePath, strict about every separator and refusing any trailing text;
// leading zeros within the digit limit are accepted, so "usb:001-2:1234:abcd" parses to the same
// path as "usb:1-2:1234:ABCD".
std::optional<DevicePath> ParseDevicePath(std::string_view s) {
  DevicePath p;
  if (s.substr(0, 4) != "usb:") return std::nullopt;
  s.remove_prefix(4);
  const auto bus = Number(s, 10, 3, 255);
  if (!bus || !Take(s, '-')) return std::nullopt;
  p.bus = static_cast<BYTE>(*bus);
  do {
    const auto port = Number(s, 10, 3, 255);
    // Checked before the push, so an eighth port number is refused.
    if (!port || p.ports.size() == 7) return std::nullopt;  // USB allows 7 tiers
    p.ports.push_back(static_cast<BYTE>(*port));
  } while (Take(s, '.'));
  if (!Take(s, ':')) return std::nullopt;
  const auto vid = Number(s, 16, 4, 0xFFFF);
  if (!vid || !Take(s, ':')) return std::nullopt;
  const auto pid = Number(s, 16, 4, 0xFFFF);
  if (!pid || !s.empty()) return std::nullopt;
  p.vid = static_cast<WORD>(*vid);
  p.pid = static_cast<WORD>(*pid);
  return p;
}

DevicePath PathOf(libusb_device* dev) {
  DevicePath p;
  p.bus = libusb_get_bus_number(dev);
  BYTE ports[8];
  // A negative result (an error) leaves the port list empty.
  const int n = libusb_get_port_numbers(dev, ports, sizeof ports);
  if (n > 0) p.ports.assign(ports, ports + n);
  libusb_device_descriptor d{};
  // When the descriptor cannot be read, vid and pid stay 0.
  if (libusb_get_device_descriptor(dev, &d) == 0) {
    p.vid = d.idVendor;
    p.pid = d.idProduct;
  }
  return p;
}

// Walks the chain of descriptors in `extra`, each starting with its length and type, and decodes
// the first of the functional type at least 7 bytes long; the little-endian fields are put
// together byte by byte, and bcdDFUVersion is read only from a 9-byte descriptor.
std::optional<DFU_FUNCTIONAL_DESCRIPTOR> FindFunctionalDescriptor(const BYTE* extra, std::size_t length) {
  std::size_t pos = 0;
  while (extra && pos + 2 <= length) {
    const BYTE len = extra[pos];
    if (len < 2 || pos + len > length) return std::nullopt;  // a broken chain ends the walk
    if (extra[pos + 1] == kFunctionalDescriptorType && len >= 7) {
      const BYTE* b = extra + pos;
      DFU_FUNCTIONAL_DESCRIPTOR d;
      d.bLength = b[0];
      d.bDescriptorType = b[1];
      d.bmAttributes = b[2];
      d.wDetachTimeOut = static_cast<WORD>(b[3] | b[4] << 8);
      d.wTransferSize = static_cast<WORD>(b[5] | b[6] << 8);
      d.bcdDFUVersion = len >= 9 ? static_cast<WORD>(b[7] | b[8] << 8) : 0;
      return d;
    }
    pos += len;
  }
  return std::nullopt;
}

WORD ClampTransferSize(WORD size, BYTE maxPacket0) {
  // A size of 0 or 0xFFFF becomes 1024, anything above 4096 is cut to 4096, and nothing stays
  // below the control endpoint's packet size: 8192 gives 4096, 16 with a 64-byte endpoint gives
  // 64.
  if (size == 0 || size == 0xFFFF) size = 1024;
  if (size > 4096) size = 4096;
  if (size < maxPacket0) size = maxPacket0;
  return size == 0 ? 64 : size;
}

int FindDfuInterface(libusb_device* dev, BYTE protocol, DfuInterfaceInfo& info, bool& found) {
  found = false;
  libusb_config_descriptor* cfg = nullptr;
  int rc = libusb_get_active_config_descriptor(dev, &cfg);
  // A device with no active configuration is read through its first configuration descriptor.
  if (rc == LIBUSB_ERROR_NOT_FOUND) rc = libusb_get_config_descriptor(dev, 0, &cfg);  // unconfigured
  if (rc < 0) return rc;
  // Only the first interface with a matching alternate is taken, but all of that interface's
  // matching alternates are listed; a protocol of 0 matches any.
  for (int i = 0; i < cfg->bNumInterfaces && !found; ++i) {
    const libusb_interface& itf = cfg->interface[i];
    for (int a = 0; a < itf.num_altsetting; ++a) {
      const libusb_interface_descriptor& alt = itf.altsetting[a];
      if (alt.bInterfaceClass != kDfuClass || alt.bInterfaceSubClass != kDfuSubclass) continue;
      if (protocol != 0 && alt.bInterfaceProtocol != protocol) continue;
      if (!found) {
        found = true;
        info = {};
        info.interfaceNumber = alt.bInterfaceNumber;
        info.protocol = alt.bInterfaceProtocol;
      }
      info.alternates.emplace_back(alt.bAlternateSetting, alt.iInterface);
      if (!info.functional) info.functional = FindFunctionalDescriptor(alt.extra, alt.extra_length);
    }
  }
  // Some devices hang the functional descriptor on the configuration instead.
  if (found && !info.functional) info.functional = FindFunctionalDescriptor(cfg->extra, cfg->extra_length);
  // Reached only after a descriptor was obtained; the early return above leaves nothing to free.
  libusb_free_config_descriptor(cfg);
  return 0;
}

// The language is asked once, from string descriptor 0, and kept in language_ for later reads;
// index 0 yields an empty string and 0. The result is the character count or a negative libusb
// error, and UTF-16 units of 0x80 and above become '?'.
int StringReader::Read(BYTE index, std::string& out) {
  out.clear();
  if (index == 0) return 0;
  BYTE buf[256] = {};  // zeroed: an odd bLength reads a last half character as 0
  if (!language_) {
    // The first language of the list is the one libusb would ask in.
    const int rc = libusb_get_string_descriptor(h_, 0, 0, buf, 4);
    if (rc < 0) return rc;
    if (rc != 4 || buf[0] < 4 || buf[1] != LIBUSB_DT_STRING) return LIBUSB_ERROR_IO;
    language_ = static_cast<WORD>(buf[2] | buf[3] << 8);
  }
  const int rc = libusb_get_string_descriptor(h_, index, *language_, buf, sizeof buf);
  if (rc < 0) return rc;
  // The length byte may not claim more than actually arrived, so the loop below reads only
  // received bytes.
  if (rc < 2 || buf[0] > rc || buf[1] != LIBUSB_DT_STRING) return LIBUSB_ERROR_IO;
  for (int i = 2; i < buf[0]; i += 2) {
    const unsigned c = buf[i] | buf[i + 1] << 8;
    out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  return static_cast<int>(out.size());
}

std::unique_ptr<OpenDfuDevice> OpenDfuDevice::Open(libusb_device* dev, BYTE interfaceNumber, Error& error) {
  // The request is preset to STDFU_RQ_OPEN, so every failure below reports it.
  error = {STDFU_RQ_OPEN, 0, {}};
  if (!dev) {
    error.usbError = LIBUSB_ERROR_NO_DEVICE;
    error.text = "the device is not present";
    return nullptr;
  }
  std::unique_ptr<OpenDfuDevice> d(new OpenDfuDevice);
  d->interface_ = interfaceNumber;
  int rc = libusb_open(dev, &d->h_);
  if (rc < 0) {
    // Cleared so that the destructor, run when d goes out of scope, does not close a handle that
    // was never opened.
    d->h_ = nullptr;
    error.usbError = rc;
    error.text = "libusb_open: " + UsbErrorText(rc);
    return nullptr;
  }
  rc = libusb_claim_interface(d->h_, interfaceNumber);
  if (rc < 0) {
    error.usbError = rc;
    error.text = "claiming interface " + std::to_string(interfaceNumber) + ": " + UsbErrorText(rc);
    // Returning drops d: its destructor closes the handle, and since claimed_ is still false it
    // releases nothing.
    return nullptr;
  }
  d->claimed_ = true;
  return d;
}

OpenDfuDevice::~OpenDfuDevice() {
  if (h_) {
    if (claimed_) libusb_release_interface(h_, interface_);
    libusb_close(h_);
  }
}

int OpenDfuDevice::Control(BYTE requestType, BYTE request, WORD value, WORD index, BYTE* data, WORD length,
                           unsigned timeoutMs) {
  // Returns the bytes transferred, or a negative libusb error code.
  return libusb_control_transfer(h_, requestType, request, value, index, data, length, timeoutMs);
}

namespace {

// libusb 1.0.25 and 1.0.26 release the handle's lock without having taken it
// when the alternate is set on a device that has just left the bus (fixed in
// 1.0.27); the close that follows then aborts the whole process in
// pthread_mutex_destroy. An unplug as an operation
// starts must stay an ordinary failure.
bool AltSettingUnbalancesTheLock() {
  // Worked out once, on the first call, from the library's version at run time.
  static const bool affected = [] {
    const libusb_version* v = libusb_get_version();
    return v->major == 1 && v->minor == 0 && (v->micro == 25 || v->micro == 26);
  }();
  return affected;
}

constexpr unsigned kSetInterfaceTimeoutMs = 5000;

}  // namespace

int OpenDfuDevice::SelectAlternate(BYTE alternate) {
  if (!AltSettingUnbalancesTheLock()) return libusb_set_interface_alt_setting(h_, interface_, alternate);
  // There the standard SET_INTERFACE goes out as a control request of our own
  // (the interface is claimed, so usbfs passes it on): what libusb would send,
  // and a gone device fails it cleanly. The host keeps no endpoint state to
  // update, since a DFU interface has none beyond the control endpoint.
  constexpr uint8_t kToInterface = static_cast<uint8_t>(LIBUSB_ENDPOINT_OUT) |
                                   static_cast<uint8_t>(LIBUSB_REQUEST_TYPE_STANDARD) |
                                   static_cast<uint8_t>(LIBUSB_RECIPIENT_INTERFACE);
  const int rc = libusb_control_transfer(h_, kToInterface, LIBUSB_REQUEST_SET_INTERFACE, alternate,
                                         interface_, nullptr, 0, kSetInterfaceTimeoutMs);
  // A successful request moves no data, so any non-negative result becomes 0, the same success
  // value as the libusb call above.
  return rc < 0 ? rc : 0;
}

}  // namespace oskadi::dfuse::usb
