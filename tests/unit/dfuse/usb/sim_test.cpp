// The device half of the layer through the real libusb, against simulated
// DfuSe devices on the umockdev test bed.
#include <gtest/gtest.h>

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <libusb.h>

#include <map>
#include <numeric>
#include <thread>

#include "dfuse/result_codes.h"
#include "dfuse/layer/library.h"
#include "dfuse/usb/device.h"
#include "dfuse/usb/devices.h"
#include "dfuse/usb/registry.h"
#include "dfuse/usb/watch.h"
#include "sim/fixture.h"
#include "sim/profiles.h"

using namespace oskadi::dfuse;
using namespace std::chrono_literals;
namespace sim = oskadi::sim;

namespace {

constexpr DWORD kFlash = 0x08000000;

// Deterministic test data. i*31 repeats every 256 bytes, so the (i >> 8) term shifts each 256-byte
// run by one. A block written or read at the wrong offset therefore differs from the expected
// bytes, and different seeds give each image its own content.
std::vector<BYTE> Pattern(std::size_t n, unsigned seed) {
  std::vector<BYTE> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<BYTE>((i * 31 + seed * 7 + (i >> 8)) & 0xFF);
  return v;
}

class SimDevices : public ::testing::Test {
 protected:
  // Every test starts with an empty bus: devices left plugged would show up in the next test's
  // scans.
  void TearDown() override { sim::TestBed::Get().UnplugAll(); }

  sim::SimDevice& Plug(sim::DeviceConfig config = {}) { return sim::TestBed::Get().Plug(std::move(config)); }
  // The path form the layer parses: the port path, then the vendor and product ids. It is only
  // right for configs that keep the default ids; the GD32 test builds its own path.
  static std::string PathOf(const sim::SimDevice& d) { return "usb:" + d.PortPath() + ":0483:DF11"; }

  // Replaces any earlier layer with a new one. The layer resolves image handles through images_,
  // and a handle that was never added resolves to nullptr, which Launch refuses with BADPARAMETER.
  TDfuseDevices& Layer(TDfuseDevices::Options options = {}) {
    layer_ = std::make_unique<TDfuseDevices>(
        [this](HANDLE h) {
          const auto it = images_.find(h);
          return it == images_.end() ? nullptr : it->second;
        },
        options);
    return *layer_;
  }

  // Handles count up from 0x49000001. The image is shared, so what an upload writes into it is
  // visible through ImageOf after the operation.
  HANDLE AddImage(std::vector<ImageElement> elements, BYTE alternate = 0) {
    auto image = std::make_shared<Image>();
    image->alternate = alternate;
    image->elements = std::move(elements);
    images_[next_image_] = image;
    return next_image_++;
  }
  Image& ImageOf(HANDLE h) { return *images_.at(h); }

  // The flag is set (-1) for upgrade and erase, so all-0xFF blocks are not sent. snprintf cuts an
  // overlong path to szDevLink's size and always ends it with a zero.
  DFUThreadContext Context(DWORD operation, HANDLE image, const std::string& path) {
    DFUThreadContext c;
    c.Operation = operation;
    c.hImage = image;
    c.bDontSendFFTransfersForUpgrade = operation == OPERATION_UPGRADE || operation == OPERATION_ERASE ? -1 : 0;
    std::snprintf(c.szDevLink, sizeof c.szDevLink, "%s", path.c_str());
    return c;
  }

  DWORD Launch(DWORD operation, HANDLE image, const std::string& path, DWORD* code) {
    auto c = Context(operation, image, path);
    return layer_->STDFUPRT_LaunchOperation(&c, code);
  }

  // Follows an operation as the window's timer does, to 100 % or a failure.
  DWORD Finish(DWORD code, DFUThreadContext& status, std::vector<BYTE>* percents = nullptr) {
    for (;;) {
      const DWORD rc = layer_->STDFUPRT_GetOperationStatus(code, &status);
      // Only changes of percentage are recorded. The upgrade tests can then check that the
      // progress never goes back and reaches 100 exactly once.
      if (percents && (percents->empty() || percents->back() != status.Percent)) percents->push_back(status.Percent);
      // Returns the first failing status call or the call that reports 100 %. Without either, it
      // polls forever, so a broken operation hangs here instead of failing.
      if (rc != STDFUPRT_NOERROR || status.Percent == 100) return rc;
      std::this_thread::sleep_for(1ms);
    }
  }

  DWORD Run(DWORD operation, HANDLE image, const std::string& path, DFUThreadContext& status) {
    DWORD code = 0;
    const DWORD rc = Launch(operation, image, path, &code);
    if (rc != STDFUPRT_NOERROR) return rc;
    return Finish(code, status);
  }

  std::unique_ptr<TDfuseDevices> layer_;
  std::map<HANDLE, std::shared_ptr<Image>> images_;
  HANDLE next_image_ = 0x49000001;
};

// Records come back ordered by port, whichever device was plugged first. The default product
// string has two spaces, and the expected string keeps them.
TEST_F(SimDevices, EnumerationListsDfuModeDevicesInPortOrderWithTheirProductString) {
  auto& a = Plug();
  sim::DeviceConfig other;
  other.product = "Second Board";
  auto& b = Plug(other);
  auto registry = usb::DeviceRegistry::Create();
  ASSERT_TRUE(registry);
  registry->Scan();
  const auto list = registry->Records();
  ASSERT_EQ(list.size(), 2u);
  const bool aFirst = a.Port() < b.Port();
  EXPECT_EQ(list[aFirst ? 0 : 1]->path, PathOf(a));
  EXPECT_EQ(list[aFirst ? 0 : 1]->product, "STM32  BOOTLOADER");
  EXPECT_EQ(list[aFirst ? 1 : 0]->product, "Second Board");
  for (const auto& e : list) {
    EXPECT_EQ(e->protocol, usb::kProtocolDfuMode);
    EXPECT_EQ(e->idVendor, 0x0483);
    EXPECT_TRUE(usb::ParseDevicePath(e->path));
  }
  registry->Scan();
  // The second Scan returns the same shared record object, so a device seen before is not opened
  // or read again.
  EXPECT_EQ(registry->Records()[0], list[0]);  // stable, and not read again
}

// Everything the program later wants of a device, from its one open on arrival.
TEST_F(SimDevices, ARecordHoldsTheDevicesIdentityInterfaceAndLayouts) {
  sim::DeviceConfig config;
  config.serial = "SN-0042";
  config.bcd_device = 0x0105;
  auto& dev = Plug(config);
  auto registry = usb::DeviceRegistry::Create();
  registry->Scan();
  const auto r = registry->Find(PathOf(dev));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Complete());
  EXPECT_EQ(r->where, *usb::ParseDevicePath(PathOf(dev)));
  EXPECT_EQ(r->idProduct, 0xDF11);
  EXPECT_EQ(r->bcdDevice, 0x0105);
  EXPECT_EQ(r->bMaxPacketSize0, 64);
  ASSERT_TRUE(r->descriptor);
  EXPECT_EQ(r->descriptor->bcdDevice, 0x0105);
  EXPECT_EQ(r->product, "STM32  BOOTLOADER");
  EXPECT_EQ(r->serial, "SN-0042");
  EXPECT_EQ(r->interfaceNumber, 0);
  ASSERT_TRUE(r->functional);
  EXPECT_EQ(r->functional->wTransferSize, 2048);
  ASSERT_EQ(r->alternates.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r->alternates[i].bAlternateSetting, i);
    EXPECT_EQ(r->alternates[i].layout, sim::DeviceConfig::DefaultAlts()[i].layout);
  }
  // Opened exactly once, on arrival. Everything asserted above came from that single open.
  EXPECT_EQ(dev.GetCounters().opens, 1u);
  EXPECT_EQ(registry->BusScans(), 1u);
}

TEST_F(SimDevices, WhatARecordCouldNotReadIsKeptWithLibusbsCode) {
  auto& denied = Plug();
  sim::Faults deny;
  deny.deny_open = true;
  denied.SetFaults(deny);
  auto& stalled = Plug();
  sim::Faults f;
  // The first standard request the device receives is stalled. On arrival that is the device
  // descriptor read.
  f.stall = sim::Faults::Stall{sim::Request::kStandard, 1};  // the device descriptor
  stalled.SetFaults(f);
  auto registry = usb::DeviceRegistry::Create();
  registry->Scan();

  const auto d = registry->Find(PathOf(denied));
  ASSERT_TRUE(d);
  ASSERT_TRUE(d->openFailure);
  EXPECT_EQ(d->openFailure->usbError, LIBUSB_ERROR_ACCESS);
  EXPECT_NE(d->openFailure->text.find("libusb_open"), std::string::npos) << d->openFailure->text;
  // An open refused by the system still leaves the ids and alternates the system had cached, but
  // the record is not Complete.
  EXPECT_EQ(d->idVendor, 0x0483);  // what the system caches is there all the same
  EXPECT_EQ(d->alternates.size(), 3u);
  EXPECT_FALSE(d->Complete());

  const auto s = registry->Find(PathOf(stalled));
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->openFailure);
  EXPECT_FALSE(s->descriptor);
  ASSERT_TRUE(s->descriptorFailure);
  EXPECT_EQ(s->descriptorFailure->usbError, LIBUSB_ERROR_PIPE);
  EXPECT_EQ(s->product, "STM32  BOOTLOADER");  // the rest was read
  EXPECT_FALSE(s->Complete());

  // Read again, once the system lets us in.
  denied.ClearFaults();
  // Reread replaces the record in the registry: Find returns the new object. A path that no device
  // answers to gives nullptr.
  const auto again = registry->Reread(PathOf(denied));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Complete());
  EXPECT_EQ(registry->Find(PathOf(denied)), again);
  EXPECT_EQ(registry->Reread("usb:9-9:0483:DF11"), nullptr);
}

TEST_F(SimDevices, OpenReadsTheDescriptors) {
  auto& dev = Plug();
  auto& layer = Layer();
  HANDLE h = 0;
  ASSERT_EQ(layer.STDFU_Open(PathOf(dev).c_str(), &h), STDFU_NOERROR) << layer.LastErrorText();
  USB_DEVICE_DESCRIPTOR d;
  ASSERT_EQ(layer.STDFU_GetDeviceDescriptor(&h, &d), STDFU_NOERROR);
  EXPECT_EQ(d.idVendor, 0x0483);
  EXPECT_EQ(d.idProduct, 0xDF11);
  // 0x2200 is the simulated device's default bcdDevice, which the descriptor reports unchanged.
  EXPECT_EQ(d.bcdDevice, 0x2200);
  DWORD iface = 99, alts = 0;
  DFU_FUNCTIONAL_DESCRIPTOR f;
  ASSERT_EQ(layer.STDFU_GetDFUDescriptor(&h, &iface, &alts, &f), STDFU_NOERROR);
  EXPECT_EQ(iface, 0u);
  EXPECT_EQ(alts, 3u);
  EXPECT_EQ(f.bmAttributes, 0x0B);
  EXPECT_EQ(f.wTransferSize, 2048);
  EXPECT_EQ(f.bcdDFUVersion, 0x011A);
  EXPECT_EQ(layer.STDFU_Close(&h), STDFU_NOERROR);
  // Close resets the caller's handle to kNoHandle. Every later call with that handle, including a
  // second Close, is refused as a bad parameter.
  EXPECT_EQ(h, kNoHandle);
  EXPECT_EQ(layer.STDFU_GetDeviceDescriptor(&h, &d), STDFU_BADPARAMETER);
  EXPECT_EQ(layer.STDFU_Close(&h), STDFU_BADPARAMETER);
  // Open and map come from the device's record: one open of the device in all,
  // and a path in lower case names the same device.
  std::string lower = PathOf(dev);
  // Only the product id part is lowered. The vendor id 0483 has no letters to change.
  lower.replace(lower.size() - 4, 4, "df11");
  ASSERT_EQ(layer.STDFU_Open(lower.c_str(), &h), STDFU_NOERROR);
  PMAPPING m = nullptr;
  DWORD n = 0;
  EXPECT_EQ(layer.STDFUPRT_CreateMappingFromDevice(lower.c_str(), &m, &n), STDFU_NOERROR);
  EXPECT_EQ(n, 3u);
  // The reopen by the lower-case path and the mapping both come from the arrival record: still one
  // open of the device and one bus scan.
  EXPECT_EQ(dev.GetCounters().opens, 1u);
  EXPECT_EQ(layer.Registry()->BusScans(), 1u);
}

TEST_F(SimDevices, AnOpenRefusedOnArrivalIsTriedAgainWhenTheDeviceIsOpenedByName) {
  auto& dev = Plug();
  sim::Faults deny;
  deny.deny_open = true;
  dev.SetFaults(deny);
  auto& layer = Layer();
  HANDLE h = 0;
  // The record from arrival holds the refused open. This Open tries again and fails the same way
  // while the device still refuses.
  EXPECT_EQ(layer.STDFU_Open(PathOf(dev).c_str(), &h), STDFU_OPENDRIVERERROR);
  dev.ClearFaults();  // the udev rule is in place now
  ASSERT_EQ(layer.STDFU_Open(PathOf(dev).c_str(), &h), STDFU_NOERROR) << layer.LastErrorText();
  USB_DEVICE_DESCRIPTOR d;
  EXPECT_EQ(layer.STDFU_GetDeviceDescriptor(&h, &d), STDFU_NOERROR);
  // The counter counts only opens that reached the device, so the refused attempts do not show
  // here.
  EXPECT_EQ(dev.GetCounters().opens, 1u);  // the refused attempts never reached the device
}

TEST_F(SimDevices, OpenFailuresGiveTheirCodesAndKeepLibusbsReason) {
  auto& gone = Plug();
  const std::string gonePath = PathOf(gone);
  sim::TestBed::Get().Unplug(gone);
  auto& denied = Plug();
  sim::Faults deny;
  deny.deny_open = true;
  denied.SetFaults(deny);
  auto& layer = Layer();
  const struct {
    std::string path;
    DWORD code;
    const char* reason;
    TErrorKind kind;
  } cases[] = {
      {PathOf(denied), STDFU_OPENDRIVERERROR, "ACCESS", TErrorKind::kPermission},
      {gonePath, STDFU_OPENDRIVERERROR, "not present", TErrorKind::kGone},
      {"\\\\?\\usb#vid_0483&pid_df11", STDFU_BADPARAMETER, "not a device path", TErrorKind::kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Starts as a non-zero handle to show that a failed Open writes kNoHandle and does not leave
    // the caller's value.
    HANDLE h = 123;
    EXPECT_EQ(layer.STDFU_Open(c.path.c_str(), &h), c.code);
    EXPECT_EQ(h, kNoHandle);
    EXPECT_NE(layer.LastErrorText().find(c.reason), std::string::npos) << layer.LastErrorText();
    EXPECT_EQ(layer.LastError().kind, c.kind);
    EXPECT_EQ(layer.LastError().message, layer.LastErrorText());
    PMAPPING m = nullptr;
    DWORD n = 0;
    EXPECT_NE(layer.STDFUPRT_CreateMappingFromDevice(c.path.c_str(), &m, &n), STDFU_NOERROR);
    EXPECT_EQ(layer.LastError().kind, c.kind);
  }
  HANDLE h = 0;
  // A successful call clears the failure left by the cases above.
  ASSERT_EQ(layer.STDFU_Open(PathOf(Plug()).c_str(), &h), STDFU_NOERROR);
  EXPECT_FALSE(layer.LastError().Failed());
}

TEST_F(SimDevices, ADeviceDescriptorThatCannotBeReadFailsItsOwnCall) {
  auto& dev = Plug();
  sim::Faults f;
  f.stall = sim::Faults::Stall{sim::Request::kStandard, 1};
  dev.SetFaults(f);
  auto& layer = Layer();
  HANDLE h = 0;
  ASSERT_EQ(layer.STDFU_Open(PathOf(dev).c_str(), &h), STDFU_NOERROR);
  USB_DEVICE_DESCRIPTOR d;
  // The open itself succeeds. Only the descriptor call fails, with its own code and a message.
  EXPECT_EQ(layer.STDFU_GetDeviceDescriptor(&h, &d), STDFU_ERRORDESCRIPTORBUILDING);
  EXPECT_NE(layer.LastErrorText(), "");
  // Opened again by name, the device is asked again, and may fail again.
  dev.SetFaults(f);
  // Opening by name reads from the device again instead of reusing the failed read: the same stall
  // is met again, and the device counts a second open.
  ASSERT_EQ(layer.STDFU_Open(PathOf(dev).c_str(), &h), STDFU_NOERROR);
  EXPECT_EQ(layer.STDFU_GetDeviceDescriptor(&h, &d), STDFU_ERRORDESCRIPTORBUILDING);
  EXPECT_NE(layer.LastErrorText().find("LIBUSB_ERROR_PIPE"), std::string::npos) << layer.LastErrorText();
  EXPECT_EQ(dev.GetCounters().opens, 2u);
}

TEST_F(SimDevices, MappingHasOneRecordPerAlternateFromTheLayoutStrings) {
  auto& dev = Plug();
  auto& layer = Layer();
  PMAPPING m = nullptr;
  DWORD n = 0;
  ASSERT_EQ(layer.STDFUPRT_CreateMappingFromDevice(PathOf(dev).c_str(), &m, &n), STDFU_NOERROR);
  ASSERT_EQ(n, 3u);
  const struct {
    BYTE alt;
    const char* name;
    DWORD sectors;
  } want[] = {{0, "Internal Flash", 12}, {1, "Option Bytes", 1}, {2, "OTP Memory", 2}};
  for (DWORD i = 0; i < n; ++i) {
    EXPECT_EQ(m[i].nAlternate, want[i].alt);
    EXPECT_STREQ(m[i].Name, want[i].name);
    ASSERT_EQ(m[i].NbSectors, want[i].sectors);
  }
  // Sectors 0 to 3 are 16 KiB each, so sector 4 begins at 0x08010000 and is the first 64 KiB one.
  EXPECT_EQ(m[0].pSectors[4].dwStartAddress, 0x08010000u);
  EXPECT_EQ(m[0].pSectors[4].dwSectorSize, 65536u);
  EXPECT_EQ(m[0].pSectors[11].dwSectorIndex, 11u);
  EXPECT_EQ(m[0].pSectors[11].bSectorType, BIT_READABLE | BIT_ERASABLE | BIT_WRITEABLE);
  EXPECT_EQ(m[2].pSectors[1].dwStartAddress, 0x1FFF7A00u);
  // The OTP's second sector is readable and writable but not erasable.
  EXPECT_EQ(m[2].pSectors[1].bSectorType, BIT_READABLE | BIT_WRITEABLE);
}

// The layout strings are decoded once, as the record is read: the map and
// the notes on what a string had wrong come from the record, and the device
// is not asked again. A part whose string is known to be wrong maps as the
// quirk table says, and as it claims where a caller turned that row off.
TEST_F(SimDevices, TheMapAndItsNotesComeFromTheLayoutsTheRecordDecoded) {
  sim::DeviceConfig unparsed;
  unparsed.alts[0] = {"@Internal Flash  /0x08000000/04*016Kz", sim::AltKind::kUndescribed};
  auto& broken = Plug(unparsed);
  auto& gd32 = Plug(sim::FindProfile("gd32vf103")->config);
  const std::string gd32Path = "usb:" + gd32.PortPath() + ":28E9:0189";
  auto& layer = Layer();
  layer.Registry()->Scan();
  const std::vector<TMapNote> notes = {{0, "missing or unknown access letter at offset 18"}};
  // The decode note is kept in the record from the scan, with the alternate it belongs to and the
  // offset in the string.
  EXPECT_EQ(layer.Registry()->Find(PathOf(broken))->MapNotes(), notes);

  broken.ResetCounters();
  PMAPPING m = nullptr;
  DWORD n = 0;
  ASSERT_EQ(layer.STDFUPRT_CreateMappingFromDevice(PathOf(broken).c_str(), &m, &n), STDFU_NOERROR);
  // The map is built from the record alone: no request reaches the device after the counters are
  // reset. The note is passed on both as MapNotes and as the text of the last error.
  EXPECT_EQ(layer.MapNotes(), notes);
  EXPECT_EQ(layer.LastErrorText(), "alternate 0: missing or unknown access letter at offset 18");
  ASSERT_EQ(n, 3u);
  EXPECT_STREQ(m[0].Name, "Internal Flash");
  // The alternate whose string failed keeps its name but gets no sectors. The other alternates are
  // still mapped.
  EXPECT_EQ(m[0].NbSectors, 0u);
  EXPECT_EQ(m[1].NbSectors, 1u);
  EXPECT_EQ(broken.GetCounters().total_requests, 0u);

  for (const bool corrected : {true, false}) {
    SCOPED_TRACE(corrected ? "row on" : "row off");
    TDfuseDevices::Options options;
    // disabledQuirks is a bit set of Quirk values. Setting kFlashFromSerial's bit makes the layer
    // use the map the GD32 claims.
    if (!corrected) options.disabledQuirks = static_cast<unsigned>(usb::Quirk::kFlashFromSerial);
    auto& own = Layer(options);
    ASSERT_EQ(own.STDFUPRT_CreateMappingFromDevice(gd32Path.c_str(), &m, &n), STDFU_NOERROR);
    EXPECT_TRUE(own.MapNotes().empty());
    // With the row, 128 sectors of 1 KiB: the second starts at 0x400. Without it, the claimed 512
    // sectors of 2 KiB: the second starts at 0x800.
    ASSERT_EQ(m[0].NbSectors, corrected ? 128u : 512u);
    EXPECT_EQ(m[0].pSectors[1].dwStartAddress, corrected ? 0x08000400u : 0x08000800u);
  }
}

// A layout string that could not be read when the device arrived is one the
// operation asks for itself, once: it needs it.
TEST_F(SimDevices, AnOperationReadsTheLayoutStringItsRecordCouldNotRead) {
  auto& dev = Plug();
  sim::Faults f;
  // The device descriptor, the language list, product, serial, then alternate 0's layout.
  f.stall = sim::Faults::Stall{sim::Request::kStandard, 5};
  dev.SetFaults(f);
  auto& layer = Layer();
  layer.Registry()->Scan();
  // FailedLayout points into the record's own alternates, at the entry whose string is missing.
  ASSERT_EQ(layer.Registry()->Find(PathOf(dev))->FailedLayout(), &layer.Registry()->Find(PathOf(dev))->alternates[0]);
  const auto data = Pattern(3000, 9);
  DFUThreadContext st;
  ASSERT_EQ(Run(OPERATION_UPGRADE, AddImage({{kFlash, data}}), PathOf(dev), st), STDFUPRT_NOERROR);
  EXPECT_EQ(dev.Read(kFlash, data.size()), data);
  EXPECT_EQ(dev.GetCounters().descriptor_reads.at(0x0304), 2u);  // the stalled read and the operation's
}

TEST_F(SimDevices, UpgradeErasesOnlyTheTouchedSectorsAndWritesExactlyTheImage) {
  auto& dev = Plug();
  dev.Fill(kFlash, 1024 * 1024, 0x00);  // so that an erase shows
  // Sectors 0 and 1 are 16 KiB each, so 20000 bytes from 0x08000000 reach into sector 1.
  auto a = Pattern(20000, 1);           // sectors 0 and 1
  // At 0x08020100, all of b lies in sector 5, the first 128 KiB sector, which starts at
  // 0x08020000.
  auto b = Pattern(6000, 2);            // inside the first 128 KiB sector
  std::fill(b.begin() + 2048, b.begin() + 4096, 0xFF);  // one block that needs no transfer
  const HANDLE image = AddImage({{kFlash, a}, {0x08020100, b}});
  auto& layer = Layer();
  DFUThreadContext st;
  std::vector<BYTE> percents;
  DWORD code = 0;
  ASSERT_EQ(Launch(OPERATION_UPGRADE, image, PathOf(dev), &code), STDFUPRT_NOERROR);
  ASSERT_EQ(Finish(code, st, &percents), STDFUPRT_NOERROR) << layer.LastError().message;

  EXPECT_EQ(dev.Read(kFlash, a.size()), a);
  EXPECT_EQ(dev.Read(0x08020100, b.size()), b);
  // The rest of each touched sector is erased; untouched sectors are not.
  EXPECT_EQ(dev.Read(kFlash + 20000, 32768 - 20000), std::vector<BYTE>(32768 - 20000, 0xFF));
  EXPECT_EQ(dev.Read(0x08020000, 0x100), std::vector<BYTE>(0x100, 0xFF));
  // Sectors 2, 3 and 4, and sector 6 below, were not touched, so they keep the 0x00 fill.
  EXPECT_EQ(dev.Read(0x08008000, 0x18000), std::vector<BYTE>(0x18000, 0x00));
  EXPECT_EQ(dev.Read(0x08040000, 0x100), std::vector<BYTE>(0x100, 0x00));
  const auto n = dev.GetCounters();
  EXPECT_EQ(n.erases, 3u);
  // Blocks follow the 2048-byte transfer size. 20000 bytes need 10 blocks (9 full and 1568 bytes).
  // b's 6000 bytes need 3 blocks, and its middle block is all 0xFF, so it is skipped.
  EXPECT_EQ(n.blocks_written, 10u + 2u);  // ceil(20000/2048) + 3 blocks of b less the 0xFF one
  EXPECT_EQ(dev.State(), sim::DfuState::dfuIDLE);

  EXPECT_EQ(st.Percent, 100);
  EXPECT_EQ(st.Operation, OPERATION_UPGRADE);
  EXPECT_EQ(st.hImage, image);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_EQ(std::count(percents.begin(), percents.end(), 100), 1);
}

TEST_F(SimDevices, UploadReadsBackWhatIsThere) {
  auto& dev = Plug();
  const auto content = Pattern(0x30000, 3);
  dev.Write(kFlash, content);
  const HANDLE image = AddImage({{kFlash, std::vector<BYTE>(0x4000)},
                                 {0x08004010, std::vector<BYTE>(5000)},
                                 {0x08010000, std::vector<BYTE>(0x20000)}});
  Layer();
  DFUThreadContext st;
  ASSERT_EQ(Run(OPERATION_UPLOAD, image, PathOf(dev), st), STDFUPRT_NOERROR);
  const auto& el = ImageOf(image).elements;
  EXPECT_EQ(el[0].data, std::vector<BYTE>(content.begin(), content.begin() + 0x4000));
  EXPECT_EQ(el[1].data, std::vector<BYTE>(content.begin() + 0x4010, content.begin() + 0x4010 + 5000));
  EXPECT_EQ(el[2].data, std::vector<BYTE>(content.begin() + 0x10000, content.end()));
  // Each element is read in 2048-byte blocks: 0x4000 needs 8. The 5000 bytes at 0x08004010 need 3
  // (2048, 2048 and 904). 0x20000 needs 64.
  EXPECT_EQ(dev.GetCounters().blocks_read, 8u + 3u + 64u);
  EXPECT_EQ(dev.State(), sim::DfuState::dfuIDLE);
  EXPECT_EQ(st.wTransferSize, 2048);
}

TEST_F(SimDevices, EraseErasesTheImagesSectors) {
  auto& dev = Plug();
  dev.Fill(kFlash, 1024 * 1024, 0x5A);
  // 0x08004000 is sector 1 (16 KiB) and 0x08040000 is sector 6 (128 KiB), so two sector erases.
  const HANDLE image = AddImage({{0x08004000, std::vector<BYTE>(0x4000)}, {0x08040000, std::vector<BYTE>(0x20000)}});
  Layer();
  DFUThreadContext st;
  ASSERT_EQ(Run(OPERATION_ERASE, image, PathOf(dev), st), STDFUPRT_NOERROR);
  EXPECT_EQ(dev.Read(0x08004000, 0x4000), std::vector<BYTE>(0x4000, 0xFF));
  EXPECT_EQ(dev.Read(0x08040000, 0x20000), std::vector<BYTE>(0x20000, 0xFF));
  EXPECT_EQ(dev.Read(kFlash, 0x4000), std::vector<BYTE>(0x4000, 0x5A));
  EXPECT_EQ(dev.Read(0x08020000, 0x20000), std::vector<BYTE>(0x20000, 0x5A));
  EXPECT_EQ(dev.GetCounters().erases, 2u);
}

TEST_F(SimDevices, StopInTheMiddleLeavesTheDeviceIdleAndUsable) {
  for (DWORD op : {OPERATION_UPGRADE, OPERATION_UPLOAD, OPERATION_ERASE}) {
    SCOPED_TRACE(op);
    sim::DeviceConfig config;
    config.timing = sim::Timing::Realistic(0.05);  // slow enough to be caught in the middle
    auto& dev = Plug(config);
    const HANDLE image = AddImage({{kFlash, Pattern(0x40000, 4)}});
    Layer();
    DWORD code = 0;
    ASSERT_EQ(Launch(op, image, PathOf(dev), &code), STDFUPRT_NOERROR);
    DFUThreadContext st;
    // Waits for the first progress, so the stop lands with the operation under way.
    while (layer_->STDFUPRT_GetOperationStatus(code, &st) == STDFUPRT_NOERROR && st.Percent == 0)
      std::this_thread::sleep_for(1ms);
    DFUThreadContext last;
    EXPECT_EQ(layer_->STDFUPRT_StopOperation(code, &last), STDFUPRT_NOERROR);
    EXPECT_LT(last.Percent, 100);
    EXPECT_EQ(last.Operation, op);
    EXPECT_EQ(last.hImage, image);
    // StopOperation frees the code at once. Only OperationEnded still follows the device's return
    // to idle.
    EXPECT_EQ(layer_->STDFUPRT_GetOperationStatus(code, &st), STDFUPRT_BADPARAMETER);  // freed
    bool idle = false;
    while (!layer_->OperationEnded(code, &idle)) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(idle);
    EXPECT_EQ(dev.State(), sim::DfuState::dfuIDLE);

    const HANDLE small = AddImage({{kFlash, std::vector<BYTE>(64)}});
    // A new operation on the same device succeeds, so the stop left nothing held.
    ASSERT_EQ(Run(OPERATION_UPLOAD, small, PathOf(dev), st), STDFUPRT_NOERROR);
    sim::TestBed::Get().Unplug(dev);
  }
}

TEST_F(SimDevices, AStopReturnsAtOnceAndADeviceThatStaysBusyIsGivenUpOnWithinTheBound) {
  auto& dev = Plug();
  TDfuseDevices::Options options;
  // Bounds how long the layer keeps trying to bring a stopped device back to idle.
  options.limits.returnToIdle = 300ms;
  Layer(options);
  const HANDLE image = AddImage({{kFlash, Pattern(0x4000, 5)}});
  sim::Faults busy;
  // Every GETSTATUS answers busy with a 100 ms poll timeout, so the return to idle can only end by
  // its 300 ms bound.
  busy.stay_busy_poll_ms = 100;  // the erase never ends
  dev.SetFaults(busy);
  DWORD code = 0;
  ASSERT_EQ(Launch(OPERATION_ERASE, image, PathOf(dev), &code), STDFUPRT_NOERROR);
  while (dev.State() != sim::DfuState::dfuDNBUSY) std::this_thread::sleep_for(1ms);  // erasing
  DFUThreadContext last;
  ASSERT_EQ(layer_->STDFUPRT_StopOperation(code, &last), STDFUPRT_NOERROR);
  bool idle = true;
  // Stop has already returned, but the operation has not ended: the layer is still polling in the
  // background.
  EXPECT_FALSE(layer_->OperationEnded(code, &idle));  // still trying to bring it back
  // Its device takes nothing else meanwhile.
  DWORD other = 0;
  // The device stays taken until that background return to idle is over.
  EXPECT_EQ(Launch(OPERATION_UPLOAD, AddImage({{kFlash, std::vector<BYTE>(64)}}), PathOf(dev), &other),
            STDFUPRT_DFUALREADYRUNNING);
  while (!layer_->OperationEnded(code, &idle)) std::this_thread::sleep_for(5ms);
  // Given up on the bound, the operation reports that it did not reach idle.
  EXPECT_FALSE(idle);
  const auto counters = dev.GetCounters();
  // Given up after the bound: a handful of polls, not minutes of them.
  EXPECT_LT(counters.Of(sim::Request::kGetStatus), 40u);
  // Asked again after reporting the end, OperationEnded still answers that the operation has
  // ended.
  EXPECT_TRUE(layer_->OperationEnded(code, &idle));  // and forgotten once told
}

TEST_F(SimDevices, EveryInjectedFaultEndsInAFailedStatusWithItsContext) {
  struct Case {
    const char* name;
    DWORD operation;
    sim::Faults faults;
    bool readProtected;
    DWORD code;
    BYTE state, status;
    DWORD request;
    TErrorKind kind;
    std::string message;  // the layer's words, whole
  };
  // Builds a Faults from a lambda that sets one member, so each table row names only its own
  // fault.
  auto F = [](auto set) {
    sim::Faults f;
    set(f);
    return f;
  };
  const Case cases[] = {
      {"error status at a block", OPERATION_UPGRADE,
       F([](auto& f) { f.block_error = sim::Faults::BlockError{3, sim::DfuStatus::errPROG}; }), false,
       STDFUPRT_DFUERROR, STATE_DFU_ERROR, STATUS_errPROG, STDFU_RQ_GET_STATUS, TErrorKind::kDeviceStatus,
       "write 0x08001000: device reported errPROG in dfuERROR"},
      {"stalled download", OPERATION_UPGRADE,
       F([](auto& f) { f.stall = sim::Faults::Stall{sim::Request::kDnload, 6}; }), false, STDFUPRT_DFUERROR,
       STATE_DFU_ERROR, STATUS_errSTALLEDPKT, STDFU_RQ_DOWNLOAD, TErrorKind::kDeviceStatus,
       "write 0x08001000: device reported errSTALLEDPKT in dfuERROR"},
      {"erase fails", OPERATION_ERASE,
       F([](auto& f) { f.address_error = sim::Faults::AddressError{0x08004000, sim::DfuStatus::errERASE}; }), false,
       STDFUPRT_DFUERROR, STATE_DFU_ERROR, STATUS_errERASE, STDFU_RQ_GET_STATUS, TErrorKind::kDeviceStatus,
       "erase 0x08004000: device reported errERASE in dfuERROR"},
      {"unplugged mid-transfer", OPERATION_UPGRADE, F([](auto& f) { f.unplug_at_block = 2; }), false,
       STDFUPRT_UNEXPECTEDERROR, STATE_DFU_DOWNLOAD_IDLE, STATUS_OK, STDFU_RQ_DOWNLOAD, TErrorKind::kGone,
       "write 0x08000800: LIBUSB_ERROR_NO_DEVICE (No such device (it may have been disconnected))"},
      {"device stays busy", OPERATION_ERASE, F([](auto& f) { f.stay_busy_poll_ms = 20; }), false,
       STDFUPRT_RETRYERROR, STATE_DFU_DOWNLOAD_BUSY, STATUS_OK, STDFU_RQ_GET_STATUS, TErrorKind::kTimeout,
       "erase 0x08000000: device still busy past the wait's bounds"},
      {"read protection", OPERATION_UPLOAD, {}, true, STDFUPRT_DFUERROR, STATE_DFU_ERROR, STATUS_errVENDOR,
       STDFU_RQ_UPLOAD, TErrorKind::kDeviceStatus, "read 0x08000000: device reported errVENDOR in dfuERROR"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::DeviceConfig config;
    config.read_protected = c.readProtected;
    auto& dev = Plug(config);
    dev.SetFaults(c.faults);
    TDfuseDevices::Options options;
    // Short enough that the stay-busy case ends within a test's run time.
    options.limits.totalWait = 300ms;  // "never finishes" must end in a test's time
    Layer(options);
    const HANDLE image = AddImage({{kFlash, Pattern(0x8000, 5)}});
    DWORD code = 0;
    ASSERT_EQ(Launch(c.operation, image, PathOf(dev), &code), STDFUPRT_NOERROR);
    DFUThreadContext st;
    EXPECT_EQ(Finish(code, st), c.code);
    // What the failed status call leaves behind: the words, the kind and,
    // when the device reported it, its status.
    const TFailure failure = layer_->LastError();
    EXPECT_EQ(failure.kind, c.kind);
    EXPECT_EQ(failure.message, c.message);
    // A device status comes with the failure only when the failure is the device's own report.
    // Transport, timeout and disappearance failures carry no status.
    EXPECT_EQ(failure.statusKnown, c.kind == TErrorKind::kDeviceStatus);
    if (failure.statusKnown) {
      EXPECT_EQ(failure.bStatus, c.status);
      EXPECT_EQ(failure.bState, c.state);
    }
    EXPECT_EQ(st.ErrorCode, c.code);
    EXPECT_EQ(st.Operation, c.operation);
    EXPECT_EQ(st.hImage, image);
    EXPECT_EQ(st.wTransferSize, 2048);
    EXPECT_EQ(st.LastDFUStatus.bState, c.state);
    EXPECT_EQ(st.LastDFUStatus.bStatus, c.status);
    EXPECT_EQ(st.CurrentRequest, c.request);
    EXPECT_LT(st.Percent, 100);
    EXPECT_NE(layer_->LastError().message, "");
    DFUThreadContext last;
    EXPECT_EQ(layer_->STDFUPRT_StopOperation(code, &last), STDFUPRT_NOERROR);
    EXPECT_EQ(last.ErrorCode, c.code);
    // A device-reported error during a write or erase is cleared to dfuIDLE for the next attempt.
    // The upload case is left out of this check.
    if (c.operation != OPERATION_UPLOAD && c.code == STDFUPRT_DFUERROR)
      EXPECT_EQ(dev.State(), sim::DfuState::dfuIDLE);  // cleared for the next try
    sim::TestBed::Get().UnplugAll();
  }
}

// Another program that claimed the interface (usbfs answers EBUSY) is told
// apart from every other failure to open; once it lets go, the device works.
TEST_F(SimDevices, ADeviceHeldByAnotherProgramIsReportedBusy) {
  auto& dev = Plug();
  auto& layer = Layer();
  // The returned descriptor holds the claim. Releasing it is up to the test.
  const int held = dev.ClaimAsAnotherProgram();
  const HANDLE image = AddImage({{kFlash, Pattern(0x800, 2)}});
  DWORD code = 0;
  ASSERT_EQ(Launch(OPERATION_ERASE, image, PathOf(dev), &code), STDFUPRT_NOERROR);
  DFUThreadContext st;
  EXPECT_EQ(Finish(code, st), STDFUPRT_UNEXPECTEDERROR);
  // The failure comes while the device is being opened, before any DFU request is sent.
  EXPECT_EQ(st.CurrentRequest, STDFU_RQ_OPEN);
  const TFailure failure = layer.LastError();
  EXPECT_EQ(failure.kind, TErrorKind::kBusy);
  EXPECT_EQ(failure.message, PathOf(dev) + ": claiming interface 0: LIBUSB_ERROR_BUSY (Resource busy)");
  EXPECT_FALSE(failure.statusKnown);
  EXPECT_EQ(layer.STDFUPRT_StopOperation(code, &st), STDFUPRT_NOERROR);

  // The other program lets go. Its release is told apart from a close, which
  // the bed's thread learns of only some time later, late on a loaded machine.
  unsigned int interface = 0;
  // The claim is released explicitly before close, so the device is free at once and not only when
  // the bed's thread notices the close.
  ASSERT_EQ(::ioctl(held, USBDEVFS_RELEASEINTERFACE, &interface), 0) << std::strerror(errno);
  ::close(held);
  DWORD rc = STDFUPRT_UNEXPECTEDERROR;
  // Up to 200 tries 10 ms apart. Each refusal must still be reported as busy, so any other failure
  // ends the test.
  for (int attempt = 0; attempt < 200 && rc != STDFUPRT_NOERROR; ++attempt) {
    if (attempt) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(Launch(OPERATION_ERASE, image, PathOf(dev), &code), STDFUPRT_NOERROR);
    rc = Finish(code, st);
    if (rc != STDFUPRT_NOERROR) {
      ASSERT_EQ(layer.LastError().kind, TErrorKind::kBusy);
      layer.STDFUPRT_StopOperation(code, &st);
    }
  }
  EXPECT_EQ(rc, STDFUPRT_NOERROR) << layer.LastError().message;
  sim::TestBed::Get().UnplugAll();
}

TEST_F(SimDevices, SkipUnchangedReadsFirstAndStopsCleanlyWhileReading) {
  // 0x40000 covers sectors 0 to 5: four of 16 KiB, one of 64 KiB and one of 128 KiB.
  const auto data = Pattern(0x40000, 9);  // sectors 0 to 5
  {
    auto& dev = Plug();
    dev.Write(kFlash, data);
    dev.Fill(kFlash + 0x4000, 0x10, 0x00);  // sector 1 differs
    const HANDLE image = AddImage({{kFlash, data}});
    Layer();
    auto c = Context(OPERATION_UPGRADE, image, PathOf(dev));
    c.bSkipUnchanged = -1;
    DWORD code = 0;
    ASSERT_EQ(layer_->STDFUPRT_LaunchOperation(&c, &code), STDFUPRT_NOERROR);
    DFUThreadContext st;
    std::vector<BYTE> percents;
    ASSERT_EQ(Finish(code, st, &percents), STDFUPRT_NOERROR);
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    EXPECT_EQ(st.SectorsPlanned, 6u);
    // Only sector 1 differs, so five of the six sectors are skipped. Sector 1 alone is erased and
    // written, as 16 KiB in 8 blocks.
    EXPECT_EQ(st.SectorsSkipped, 5u);
    EXPECT_FALSE(st.bReadBackRefused);
    EXPECT_EQ(dev.Read(kFlash, data.size()), data);
    EXPECT_EQ(dev.GetCounters().erases, 1u);
    EXPECT_EQ(dev.GetCounters().blocks_written, 8u);  // 16 KiB in 2 KiB blocks
    sim::TestBed::Get().UnplugAll();
  }
  {
    // Stopped during the read-back: nothing erased, the device idle. Only
    // the last bytes differ, so the read-back runs to nearly its end.
    sim::DeviceConfig config;
    config.timing = sim::Timing::Realistic(0.05);
    auto& dev = Plug(config);
    dev.Write(kFlash, data);
    // The last 16 bytes lie in sector 5, the last sector, so the comparison reads almost all of
    // the flash before anything differs.
    dev.Fill(kFlash + 0x3FFF0, 0x10, 0x00);
    const HANDLE image = AddImage({{kFlash, data}});
    Layer();
    auto c = Context(OPERATION_UPGRADE, image, PathOf(dev));
    c.bSkipUnchanged = -1;
    DWORD code = 0;
    ASSERT_EQ(layer_->STDFUPRT_LaunchOperation(&c, &code), STDFUPRT_NOERROR);
    DFUThreadContext st;
    while (layer_->STDFUPRT_GetOperationStatus(code, &st) == STDFUPRT_NOERROR && st.Percent == 0)
      std::this_thread::sleep_for(1ms);
    EXPECT_EQ(layer_->STDFUPRT_StopOperation(code, &st), STDFUPRT_NOERROR);
    EXPECT_LT(st.Percent, 100);
    bool idle = false;
    while (!layer_->OperationEnded(code, &idle)) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(idle);
    EXPECT_EQ(dev.State(), sim::DfuState::dfuIDLE);
    // The stop came during the read-back, so no sector was erased and everything before the
    // differing bytes is unchanged.
    EXPECT_EQ(dev.GetCounters().erases, 0u);
    EXPECT_EQ(dev.Read(kFlash, 0x3FFF0), std::vector<BYTE>(data.begin(), data.end() - 0x10));
    sim::TestBed::Get().UnplugAll();
  }
}

TEST_F(SimDevices, QuirksOfRealBootloadersAreAbsorbed) {
  sim::DeviceConfig config;
  // The device answers its first GETSTATUS from dfuERROR, so the operation must clear it before it
  // can start.
  config.start_in_error = true;                       // dfuERROR/errFIRMWARE at connect
  config.timing = sim::Timing::Realistic(0.02);
  auto& dev = Plug(config);
  sim::Faults f;
  f.stall_early_poll = true;                          // a poll before its time would be stalled
  dev.SetFaults(f);
  const auto data = Pattern(5000, 6);
  const HANDLE image = AddImage({{kFlash, data}});
  Layer();
  DFUThreadContext st;
  ASSERT_EQ(Run(OPERATION_UPGRADE, image, PathOf(dev), st), STDFUPRT_NOERROR);
  EXPECT_EQ(dev.Read(kFlash, data.size()), data);
  // No stall at all: every poll waited out the timeout the device announced.
  EXPECT_EQ(dev.GetCounters().stalls, 0u);
}

TEST_F(SimDevices, LaunchRefusesBadInputAndASecondOperationOnTheSameDevice) {
  sim::DeviceConfig config;
  config.timing = sim::Timing::Realistic(0.05);
  auto& dev = Plug(config);
  auto& layer = Layer();
  const HANDLE image = AddImage({{kFlash, Pattern(0x20000, 7)}});
  DWORD code = 0, second = 0;
  ASSERT_EQ(Launch(OPERATION_ERASE, image, PathOf(dev), &code), STDFUPRT_NOERROR);
  // The erase is still running on this device, so a second operation on it is refused.
  EXPECT_EQ(Launch(OPERATION_UPLOAD, image, PathOf(dev), &second), STDFUPRT_DFUALREADYRUNNING);

  auto c = Context(OPERATION_UPLOAD, image, PathOf(dev));
  EXPECT_EQ(layer.STDFUPRT_LaunchOperation(nullptr, &second), STDFUPRT_BADPARAMETER);
  EXPECT_EQ(layer.STDFUPRT_LaunchOperation(&c, nullptr), STDFUPRT_BADPARAMETER);
  // A handle that AddImage never returned resolves to no image.
  c.hImage = 0x49FFFFFF;
  EXPECT_EQ(layer.STDFUPRT_LaunchOperation(&c, &second), STDFUPRT_BADPARAMETER);
  // 7 is not one of the operation codes.
  c = Context(7, image, PathOf(dev));
  EXPECT_EQ(layer.STDFUPRT_LaunchOperation(&c, &second), STDFUPRT_BADPARAMETER);
  c = Context(OPERATION_UPLOAD, image, PathOf(dev));
  std::memset(c.szDevLink, 'x', sizeof c.szDevLink);  // no terminating zero
  EXPECT_EQ(layer.STDFUPRT_LaunchOperation(&c, &second), STDFUPRT_BADPARAMETER);
  DFUThreadContext st;
  // code + 1000 is not a code this layer handed out.
  EXPECT_EQ(layer.STDFUPRT_GetOperationStatus(code + 1000, &st), STDFUPRT_BADPARAMETER);
  EXPECT_EQ(layer.STDFUPRT_GetOperationStatus(code, nullptr), STDFUPRT_BADPARAMETER);
  EXPECT_EQ(layer.STDFUPRT_StopOperation(code + 1000, &st), STDFUPRT_BADPARAMETER);
  // Stopping a valid code still works after all the refused calls.
  EXPECT_EQ(layer.STDFUPRT_StopOperation(code, &st), STDFUPRT_NOERROR);
}

TEST_F(SimDevices, AnOperationOnAVanishedDeviceFailsWithTheOpenAsItsRequest) {
  auto& dev = Plug();
  const std::string path = PathOf(dev);
  sim::TestBed::Get().Unplug(dev);
  Layer();
  DFUThreadContext st;
  EXPECT_EQ(Run(OPERATION_UPLOAD, AddImage({{kFlash, std::vector<BYTE>(16)}}), path, st), STDFUPRT_UNEXPECTEDERROR);
  EXPECT_EQ(st.CurrentRequest, STDFU_RQ_OPEN);
  EXPECT_EQ(st.ErrorCode, STDFUPRT_UNEXPECTEDERROR);
}

// An unplug just as an operation opens the device: selecting the alternate
// fails, and closing the handle afterwards must not take the process down.
TEST_F(SimDevices, AnAlternateSelectedAfterAnUnplugFailsAndTheHandleStillCloses) {
  auto& dev = Plug();
  const std::string path = PathOf(dev);
  auto& layer = Layer();
  // Locates the device and its record, then opens it directly, bypassing the operation path, so
  // the test controls exactly when the unplug happens.
  const usb::DeviceRegistry::Present present = layer.Registry()->LocateDevice(path);
  const usb::DeviceRef& device = present.device;
  ASSERT_NE(device, nullptr);
  usb::OpenDfuDevice::Error error;
  auto open = usb::OpenDfuDevice::Open(device.get(), present.record->interfaceNumber, error);
  ASSERT_NE(open, nullptr) << error.text;
  ASSERT_EQ(open->SelectAlternate(1), 0);
  EXPECT_EQ(dev.Model().Alternate(), 1);

  sim::TestBed::Get().Unplug(dev);
  // Wait until libusb itself counts the device as gone.
  libusb_context* ctx = layer.Registry()->Context()->get();
  // True while libusb's device list still holds the same device object. A negative count from
  // libusb is treated as an empty list.
  const auto listed = [&] {
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    const bool found = std::find(list, list + std::max<ssize_t>(n, 0), device.get()) != list + std::max<ssize_t>(n, 0);
    libusb_free_device_list(list, 1);
    return found;
  };
  // Waits up to about 5 s for libusb to drop the device, so the next call meets a device that
  // libusb itself counts as gone.
  for (int i = 0; i < 5000 && listed(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(listed());

  // Any negative libusb code counts; the exact code is not checked.
  EXPECT_LT(open->SelectAlternate(0), 0);
  open.reset();  // releases and closes
}

// Collects watcher events from the watcher's thread and lets the test wait for the nth one under a
// lock.
class Events {
 public:
  void Add(const usb::UsbDfuWatcher::Event& e) {
    std::lock_guard lock(m_);
    events_.push_back(e);
    cv_.notify_all();
  }
  // Waits for the nth event; a generous bound only so a broken watcher fails instead of hanging.
  std::optional<usb::UsbDfuWatcher::Event> Nth(std::size_t n) {
    std::unique_lock lock(m_);
    // The predicate is checked first, so an event that arrived before this call is returned at
    // once.
    if (!cv_.wait_for(lock, 30s, [&] { return events_.size() > n; })) return std::nullopt;
    return events_[n];
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<usb::UsbDfuWatcher::Event> events_;
};

TEST_F(SimDevices, WatcherReportsArrivalAndRemovalByHotplugAndByRescan) {
  // Runs the same checks with hotplug notifications and with periodic 20 ms rescans.
  for (auto mode : {usb::UsbDfuWatcher::Mode::kAuto, usb::UsbDfuWatcher::Mode::kRescan}) {
    SCOPED_TRACE(mode == usb::UsbDfuWatcher::Mode::kAuto ? "hotplug" : "re-scan");
    // Plugged before the watcher starts, it belongs to the first scan. Events[0] must therefore be
    // the later device's arrival, not this one.
    auto& before = Plug();  // in the first picture: no event
    auto registry = usb::DeviceRegistry::Create();
    Events events;
    usb::UsbDfuWatcher watcher(registry, [&](const auto& e) { events.Add(e); }, mode, 20ms);
    ASSERT_TRUE(registry->Find(PathOf(before)));
    sim::DeviceConfig config;
    config.product = "Arriving";
    auto& dev = Plug(config);
    const auto arrived = events.Nth(0);
    ASSERT_TRUE(arrived);
    EXPECT_TRUE(arrived->arrived);
    EXPECT_EQ(arrived->path, PathOf(dev));
    EXPECT_EQ(arrived->protocol, usb::kProtocolDfuMode);
    // Read before the event was raised, and found where the event's reader looks.
    ASSERT_TRUE(arrived->record);
    EXPECT_EQ(arrived->record->product, "Arriving");
    EXPECT_EQ(registry->Find(PathOf(dev)), arrived->record);
    sim::TestBed::Get().Unplug(dev);
    const auto left = events.Nth(1);
    ASSERT_TRUE(left);
    EXPECT_FALSE(left->arrived);
    EXPECT_EQ(left->path, PathOf(dev));
    // After the removal event, the device's record is gone from the registry.
    EXPECT_EQ(registry->Find(PathOf(dev)), nullptr);
    // Each device was read once, however often the bus was looked at.
    EXPECT_EQ(before.GetCounters().opens, 1u);
    EXPECT_EQ(dev.GetCounters().opens, 1u);
    sim::TestBed::Get().UnplugAll();
  }
}

}  // namespace

namespace {

// The two halves together, as the window uses them: a backup of alternate 0
// into an image built from the device's own map.
TEST_F(SimDevices, WholeLayerFillsAnImageBuiltFromTheDevicesMap) {
  auto& dev = Plug();
  const auto content = Pattern(1024 * 1024, 8);
  dev.Write(kFlash, content);
  TDfuseLibrary lib;
  const std::string path = PathOf(dev);
  PMAPPING m = nullptr;
  DWORD n = 0;
  // TDfuseLibrary takes both the device calls and the image calls, so one object maps the device,
  // builds the image and runs the upload.
  ASSERT_EQ(lib.STDFUPRT_CreateMappingFromDevice(path.c_str(), &m, &n), STDFU_NOERROR);
  HANDLE image = 0;
  ASSERT_EQ(lib.STDFUFILES_CreateImageFromMapping(&image, m), STDFUFILES_NOERROR);
  ASSERT_EQ(lib.STDFUFILES_FilterImageForOperation(image, m, OPERATION_UPLOAD, -1), STDFUFILES_NOERROR);
  DFUThreadContext c = Context(OPERATION_UPLOAD, image, path);
  DWORD code = 0;
  ASSERT_EQ(lib.STDFUPRT_LaunchOperation(&c, &code), STDFUPRT_NOERROR);
  DFUThreadContext st;
  while (lib.STDFUPRT_GetOperationStatus(code, &st) == STDFUPRT_NOERROR && st.Percent != 100)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(st.Percent, 100);
  // One MiB of content from 0x08000000 is expected back: the filtered image covers exactly
  // alternate 0's flash.
  ASSERT_EQ(lib.STDFUFILES_GetImageSize(image), content.size());
  DWORD elements = 0;
  ASSERT_EQ(lib.STDFUFILES_GetImageNbElement(image, &elements), STDFUFILES_NOERROR);
  std::vector<BYTE> all;
  for (DWORD i = 0; i < elements; ++i) {
    DFUIMAGEELEMENT e;
    // Called twice per element: the first call gives dwDataLength, the second, with Data pointing
    // at a buffer of that size, copies the bytes.
    ASSERT_EQ(lib.STDFUFILES_GetImageElement(image, i, &e), STDFUFILES_NOERROR);
    std::vector<BYTE> data(e.dwDataLength);
    e.Data = data.data();
    ASSERT_EQ(lib.STDFUFILES_GetImageElement(image, i, &e), STDFUFILES_NOERROR);
    // Elements must follow each other without gaps, each starting where the previous one ended.
    EXPECT_EQ(e.dwAddress, kFlash + all.size());
    all.insert(all.end(), data.begin(), data.end());
  }
  EXPECT_EQ(all, content);
  EXPECT_EQ(lib.STDFUFILES_DestroyImage(&image), STDFUFILES_NOERROR);
}

}  // namespace
