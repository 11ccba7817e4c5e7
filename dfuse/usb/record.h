#pragma once
// What the program knows of one present DFU device: read once when it
// arrives (one open, its descriptors and strings read, closed again), its
// memory layouts decoded then, and kept by path until it leaves. Everything
// that lists, names, selects, maps or operates on a device reads this record
// instead of asking the device again.
#include <optional>
#include <string>
#include <vector>

#include "dfuse/map_note.h"
#include "dfuse/types.h"
#include "dfuse/usb/device.h"
#include "dfuse/usb/layout.h"

struct libusb_device;

namespace oskadi::dfuse::usb {

// Why something of a device could not be read: libusb's code (LIBUSB_ERROR_*,
// or 0 when the device answered with something unusable) and the words for
// the log, naming what was being read.
struct ReadFailure {
  int usbError = 0;
  std::string text;
};

// One alternate setting of the DFU interface with its memory-layout string
// ("@Internal Flash /0x08000000/04*016Kg,...") and what it decodes to.
struct AlternateRecord {
  BYTE bAlternateSetting = 0;
  BYTE iInterface = 0;
  std::string layout;                  // as the device sent it
  std::optional<ReadFailure> failure;  // the layout string could not be read
  LayoutParse parsed;                  // `layout` decoded: its sectors, or why not
  // The quirk table's layout, decoded, where a row says the device's own
  // string is wrong and the right one is known.
  std::optional<LayoutParse> corrected;
  unsigned correctedBy = 0;  // the row that corrected it, as its Quirk bit

  // The layout to work from: the corrected one unless the row that corrected
  // it is among `disabledQuirks` (Quirk bits a caller turned off).
  const LayoutParse& Layout(unsigned disabledQuirks = 0) const {
    return corrected && !(disabledQuirks & correctedBy) ? *corrected : parsed;
  }
  bool Corrected(unsigned disabledQuirks = 0) const { return corrected && !(disabledQuirks & correctedBy); }
};

struct DeviceRecord {
  std::string path;  // "usb:1-3:0483:DF11": what STDFU_Open and szDevLink take
  DevicePath where;
  // From the descriptors the system caches; known even when the device
  // cannot be opened.
  WORD idVendor = 0;
  WORD idProduct = 0;
  WORD bcdDevice = 0;
  BYTE bMaxPacketSize0 = 0;
  // The DFU interface, from the configuration descriptor.
  BYTE interfaceNumber = 0;
  BYTE protocol = 0;  // kProtocolDfuMode or kProtocolRuntime
  std::optional<DFU_FUNCTIONAL_DESCRIPTOR> functional;
  std::vector<AlternateRecord> alternates;  // layouts read for DFU mode only
  // Read from the device itself.
  std::optional<USB_DEVICE_DESCRIPTOR> descriptor;
  std::string product;  // empty when the device has none or it could not be read
  std::string serial;

  // What could not be read. After a failed open nothing was asked of the device.
  std::optional<ReadFailure> openFailure;
  std::optional<ReadFailure> descriptorFailure;
  std::optional<ReadFailure> productFailure;
  std::optional<ReadFailure> serialFailure;

  bool DfuMode() const { return protocol == kProtocolDfuMode; }
  // Every read worked; a record that is not complete may be read again.
  bool Complete() const;
  // The first alternate whose layout string could not be read, or null.
  const AlternateRecord* FailedLayout() const;
  // The alternate with this bAlternateSetting, or null.
  const AlternateRecord* Alternate(BYTE bAlternateSetting) const;
  // One note per alternate whose layout could not be decoded, in order.
  std::vector<TMapNote> MapNotes(unsigned disabledQuirks = 0) const;
};

// The DFU interface of a device (either protocol), from the cached
// configuration descriptor: no request reaches the device.
std::optional<DfuInterfaceInfo> DfuInterfaceOf(libusb_device* dev);

// Reads the record of a device with the DFU interface `info` (from
// DfuInterfaceOf). The device is opened once, without claiming its
// interface, so an operation that holds the interface is not disturbed, and
// closed before this returns.
DeviceRecord ReadDeviceRecord(libusb_device* dev, const DfuInterfaceInfo& info);

}  // namespace oskadi::dfuse::usb
