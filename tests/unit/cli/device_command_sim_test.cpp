// A device command's path through the layer (choose the device, select it,
// run the steps, poll to the end), counted on the simulated device: the bus
// is looked at once, the device opened once to read it when it is found and
// once for each operation, each of its descriptors and strings read once;
// nothing else asks it again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "cli/args.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/device_choice.h"
#include "cli/device_run.h"
#include "codec/codec.h"
#include "dfuse/file/files.h"
#include "dfuse/layer/library.h"
#include "dfuse/result_codes.h"
#include "dfuse/usb/registry.h"
#include "platform/settings.h"
#include "sim/fixture.h"
#include "tests/support/test_dir.h"

namespace oskadi::cli {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kFlash = 0x08000000;

struct DeviceCommand : TestDir {
  codec::TCryptographicLibrary crypto;
  codec::TCodec codec;
  std::vector<std::uint8_t> image = std::vector<std::uint8_t>(40000);

  void SetUp() override {
    TestDir::SetUp();
    std::mt19937 rng(5);
    for (auto& b : image) b = static_cast<std::uint8_t>(rng());
    codec::ConfigureProgramCodec(codec, crypto, platform::LoadCodecPassword());
    codec.SetNewFileMode(0600);
  }
  void TearDown() override {
    sim::TestBed::Get().UnplugAll();
    TestDir::TearDown();
  }

  // The encrypted file, or with `plain_only` the DfuSe file as it is.
  fs::path Firmware(bool plain_only = false) {
    dfuse::TDfuseFiles files;
    const fs::path plain = path / "fw.plain", encrypted = path / "fw.dfu";
    dfuse::HANDLE file = 0;
    EXPECT_EQ(files.STDFUFILES_CreateNewDFUFile(plain.c_str(), &file, 0x0483, 0xDF11, 0x2200),
              dfuse::STDFUFILES_NOERROR);
    auto element = std::make_shared<dfuse::Image>();
    element->elements.push_back({kFlash, image});
    EXPECT_EQ(files.STDFUFILES_AppendImageToDFUFile(file, files.AddImage(element)), dfuse::STDFUFILES_NOERROR);
    EXPECT_EQ(files.STDFUFILES_CloseDFUFile(file), dfuse::STDFUFILES_NOERROR);
    if (plain_only) return plain;
    codec.EncryptFile(plain, encrypted);
    fs::remove(plain);
    return encrypted;
  }
};

TEST_F(DeviceCommand, LooksAtTheBusOnceAndOpensTheDeviceOnceToReadItAndOncePerOperation) {
  const struct {
    const char* name;
    std::vector<TStep> steps;
    std::uint64_t opens;
  } cases[] = {
      {"flash", {TStep::kFlash}, 2},
      {"flash --verify", {TStep::kFlash, TStep::kVerify}, 3},
  };
  const fs::path firmware = Firmware();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& dev = sim::TestBed::Get().Plug();
    dev.Fill(kFlash, image.size(), 0x00);
    dfuse::TDfuseLibrary library;
    const Args args({}, {}, {"--device"});
    const TChoice choice = ChooseDevices("flash", args, false, library);
    ASSERT_EQ(choice.Paths(), std::vector<std::string>{"usb:" + dev.PortPath() + ":0483:DF11"});
    TConsole console(1);
    TDeviceRun run(library, console, 0, choice.records[0], false);
    run.ops.SetCodec(&codec);
    ASSERT_TRUE(Select(library, run));
    const TJob job{c.steps, firmware.string(), {}};
    run.StartNext(job);
    while (!run.Done()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      run.Tick(job);
    }
    EXPECT_EQ(run.Exit(), kExitOk) << run.Result();
    EXPECT_EQ(dev.Read(kFlash, image.size()), image);
    EXPECT_EQ(library.Devices().Registry()->BusScans(), 1u);
    EXPECT_EQ(dev.GetCounters().opens, c.opens);
    sim::TestBed::Get().UnplugAll();
  }
}

// The device's descriptors and strings are read once, when its record is
// made: an operation adds only what it needs itself, the SET_INTERFACE that
// selects its alternate setting.
TEST_F(DeviceCommand, ACommandReadsEachDescriptorOnceAndAnOperationAddsOnlyItsAlternateSetting) {
  const std::string firmware = Firmware(true).string();
  const struct {
    const char* name;
    int (*command)(const std::vector<std::string>&);
    std::vector<std::string> args;
    std::uint64_t operations;
  } cases[] = {
      {"list", RunList, {}, 0},
      {"list --verbose", RunList, {"--verbose"}, 0},
      {"flash", RunFlash, {firmware}, 1},
      {"flash --verify", RunFlash, {"--verify", firmware}, 2},
  };
  auto& dev = sim::TestBed::Get().Plug();
  std::map<std::uint16_t, std::uint64_t> listed;
  std::uint64_t list_requests = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dev.ResetCounters();
    ASSERT_EQ(c.command(c.args), kExitOk);
    const sim::Counters n = dev.GetCounters();
    for (const auto& [descriptor, reads] : n.descriptor_reads)
      EXPECT_EQ(reads, 1u) << "descriptor type " << (descriptor >> 8) << " index " << (descriptor & 0xFF);
    if (&c == cases) {  // what list reads is the measure of the others
      listed = n.descriptor_reads;
      list_requests = n.Of(sim::Request::kStandard);
    }
    EXPECT_EQ(n.descriptor_reads, listed);
    EXPECT_EQ(n.Of(sim::Request::kStandard), list_requests + c.operations);
  }
  // The device descriptor, the language list, the product and serial strings
  // and the three alternate settings' layout strings.
  EXPECT_EQ(list_requests, 7u);
  EXPECT_EQ(dev.Read(kFlash, image.size()), image);
}

// What the device reported reaches the operations with the failure, and the
// device's verdict carries it; the file's own faults are file errors.
TEST_F(DeviceCommand, AFailureReachesTheVerdictWithItsKindAndTheDevicesStatus) {
  using dfuse::TErrorKind;
  const fs::path firmware = Firmware();
  sim::Faults erase_error;
  erase_error.address_error = sim::Faults::AddressError{kFlash + 0x4000, sim::DfuStatus::errERASE};
  const struct {
    const char* name;
    sim::Faults faults;
    std::string file;
    int exit;
    TErrorKind kind;
    dfuse::BYTE status, state;
    std::string result;
  } cases[] = {
      {"erase error", erase_error, firmware.string(), kExitDeviceError, TErrorKind::kDeviceStatus, dfuse::STATUS_errERASE, dfuse::STATE_DFU_ERROR,
       "flash failed: erase 0x08004000: device reported errERASE in dfuERROR"},
      {"no such file", {}, (path / "absent.dfu").string(), kExitFileError, TErrorKind::kFile, 0, 0,
       "flash failed: " + (path / "absent.dfu").string() + ": no such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& dev = sim::TestBed::Get().Plug();
    dev.SetFaults(c.faults);
    dfuse::TDfuseLibrary library;
    const Args args({}, {}, {"--device"});
    const TChoice choice = ChooseDevices("flash", args, false, library);
    ASSERT_EQ(choice.records.size(), 1u);
    TConsole console(1);
    TDeviceRun run(library, console, 0, choice.records[0], false);
    run.ops.SetCodec(&codec);
    ASSERT_TRUE(Select(library, run));
    const TJob job{{TStep::kFlash}, c.file};
    run.StartNext(job);
    while (!run.Done()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      run.Tick(job);
    }
    EXPECT_EQ(run.Exit(), c.exit);
    EXPECT_EQ(run.Result(), c.result);
    const dfuse::TFailure& failure = run.ops.Failure();
    EXPECT_EQ(failure.kind, c.kind);
    if (c.kind == TErrorKind::kDeviceStatus) {
      EXPECT_TRUE(failure.statusKnown);
      EXPECT_EQ(failure.bStatus, c.status);
      EXPECT_EQ(failure.bState, c.state);
    }
    sim::TestBed::Get().UnplugAll();
  }
}

// --wait picks up a device plugged while it waits, whether libusb reports
// the arrival (hotplug) or the bus is listed again where it cannot.
TEST_F(DeviceCommand, WaitFindsTheDevicePluggedMeanwhileWithHotplugOrRescan) {
  using Mode = dfuse::usb::UsbDfuWatcher::Mode;
  for (const Mode mode : {Mode::kAuto, Mode::kRescan}) {
    SCOPED_TRACE(mode == Mode::kAuto ? "hotplug" : "re-scan");
    sim::TestBed::Get().Plug(sim::DeviceConfig{.serial = "OTHER"});
    dfuse::TDfuseLibrary library;
    const Args args({"--serial", "LATE", "--wait", "20"}, {}, {"--serial", "--device"}, {"--wait"});
    sim::SimDevice* late = nullptr;
    std::thread plugger([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      late = &sim::TestBed::Get().Plug(sim::DeviceConfig{.serial = "LATE"});
    });
    const auto start = std::chrono::steady_clock::now();
    const TChoice choice = ChooseDevices("erase", args, false, library, mode);
    plugger.join();
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(choice.exit, kExitOk);
    EXPECT_EQ(choice.Paths(), std::vector<std::string>{"usb:" + late->PortPath() + ":0483:DF11"});
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    sim::TestBed::Get().UnplugAll();
  }
}

}  // namespace
}  // namespace oskadi::cli
