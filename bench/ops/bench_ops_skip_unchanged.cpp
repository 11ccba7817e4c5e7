// Flash --skip-unchanged of a 256 KiB image (sectors 0 to 5 of a simulated
// STM32F4 bootloader at real speed, uploads at their bus time) against a full
// flash of the same image on the same device, through the operations the tool
// drives, polled as the tool polls:
//  - the device already holds all but one 16 KiB sector (target <= 0.15x);
//  - the device is erased, every sector differs (target <= 1.10x).
// Each flash starts from the same memory, and must leave exactly the image.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include "dfuse/layer/library.h"
#include "ops/device_selection.h"
#include "ops/flash_operations.h"
#include "sim/fixture.h"
#include "bench/ops/encrypted_firmware.h"

namespace {

using namespace oskadi;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kFlash = 0x08000000;
constexpr std::size_t kImage = 256 * 1024;
constexpr std::size_t kAlt0 = 1024 * 1024;
constexpr auto kToolPoll = std::chrono::milliseconds(100);  // the tool's poll

struct QuietHost : ops::IOperationHost {
  std::string link;
  std::string last;
  void Log(const std::string& text) override { last = text; }
  std::optional<std::string> SelectedDeviceLink() override { return link; }
};

struct Flash {
  double seconds = 0;
  double demanded = 0;  // the device's own time: poll timeouts and upload bus time
  bool ok = false;
  ops::TFlashOperations::TSkipReport skip;
};

}  // namespace

int main(int, char** argv) {
  sim::EnsurePreloaded(argv);
  sim::DeviceConfig config;
  config.timing = sim::Timing::Realistic();
  auto& dev = sim::TestBed::Get().Plug(config);

  const fs::path dir = fs::temp_directory_path() / ("oskadi-bench-skip-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::vector<std::uint8_t> bytes(kImage);
  std::mt19937 rng(3);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());

  bench::EncryptedFirmware firmware(dir, kFlash, bytes);

  dfuse::TDfuseLibrary dfu;
  QuietHost host;
  host.link = "usb:" + dev.PortPath() + ":0483:DF11";
  ops::TFlashOperations ops(dfu, host);
  ops.SetCodec(&firmware.codec);
  ops.SetSelection(ops::SelectDeviceForOperations(dfu, dfu.Devices().Registry()->Locate(host.link), host));
  if (!ops.MappingRead()) {
    std::fprintf(stderr, "the simulated device could not be selected\n");
    return 1;
  }

  std::vector<std::uint8_t> flashed(kAlt0, 0xFF);
  std::copy(bytes.begin(), bytes.end(), flashed.begin());
  std::vector<std::uint8_t> one_off = flashed;  // sector 1 (16 KiB) holds something else
  for (std::size_t i = 0x4000; i < 0x8000; ++i) one_off[i] = static_cast<std::uint8_t>(~one_off[i]);
  const std::vector<std::uint8_t> erased(kAlt0, 0xFF);

  const auto flash = [&](const std::vector<std::uint8_t>& before, bool skip) {
    dev.Write(kFlash, before);
    ops.SetSkipUnchanged(skip);
    Flash f;
    dev.ResetCounters();
    const auto start = Clock::now();
    ops.Download(firmware.file.string());
    while (ops.m_OperationCode != 0) {
      std::this_thread::sleep_for(kToolPoll);
      ops.OperationCtlTimer();
    }
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    f.demanded = dev.GetCounters().DemandedSeconds();
    f.ok = ops.Outcome() == ops::TOutcome::kCompleted && dev.Read(kFlash, kAlt0) == flashed;
    f.skip = ops.SkipReport();
    if (!f.ok) std::fprintf(stderr, "flash failed: %s\n", host.last.c_str());
    return f;
  };

  bool ok = true;
  const auto compare = [&](const char* what, const std::vector<std::uint8_t>& before, double target) {
    const Flash full = flash(before, false);
    const Flash skip = flash(before, true);
    const double ratio = skip.seconds / full.seconds;
    const bool held = full.ok && skip.ok && ratio <= target;
    ok = ok && full.ok && skip.ok;
    std::printf("%s:\n  full flash        %6.2f s (device demanded %6.2f s)\n"
                "  --skip-unchanged  %6.2f s (device demanded %6.2f s), %u of %u sectors skipped\n",
                what, full.seconds, full.demanded, skip.seconds, skip.demanded,
                static_cast<unsigned>(skip.skip.skipped), static_cast<unsigned>(skip.skip.planned));
    std::printf("  ratio %.3fx (target <= %.2fx): %s\n", ratio, target, held ? "met" : "NOT MET");
  };
  compare("all but one 16 KiB sector held", one_off, 0.15);
  compare("erased device, every sector differs", erased, 1.10);
  std::printf("result: %s\n", ok ? "every flash left exactly the image" : "FAILED");
  fs::remove_all(dir);
  return ok ? 0 : 1;
}
