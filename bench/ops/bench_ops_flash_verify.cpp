// Flash, then verify, a 1 MiB image through the program's own operations
// (the 500 ms poll included) on a simulated STM32F4 bootloader at real speed.
// Prints the time from launch to completion against the sum of the times the
// device itself demanded (its poll timeouts and the bus time of its uploads),
// and the peak memory.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include "dfuse/layer/library.h"
#include "dfuse/result_codes.h"
#include "ops/device_selection.h"
#include "ops/flash_operations.h"
#include "sim/fixture.h"
#include "bench/ops/encrypted_firmware.h"

namespace {

using namespace oskadi;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct QuietHost : ops::IOperationHost {
  std::string link;
  int lines = 0;
  void Log(const std::string&) override { ++lines; }
  std::optional<std::string> SelectedDeviceLink() override { return link; }
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs one operation from its launch to the tick that completes it, polling
// every 500 ms as the window does.
double RunToEnd(ops::TFlashOperations& ops, const std::function<void()>& launch) {
  const auto start = Clock::now();
  launch();
  while (ops.m_OperationCode != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ops.OperationCtlTimer();
  }
  return Seconds(Clock::now() - start);
}

}  // namespace

int main(int, char** argv) {
  sim::EnsurePreloaded(argv);
  sim::DeviceConfig config;
  config.timing = sim::Timing::Realistic();
  auto& dev = sim::TestBed::Get().Plug(config);

  const fs::path dir = fs::temp_directory_path() / ("oskadi-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::vector<std::uint8_t> bytes(1 << 20);
  std::mt19937 rng(1);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());

  bench::EncryptedFirmware firmware(dir, 0x08000000, bytes);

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

  dev.ResetCounters();
  const double flash = RunToEnd(ops, [&] { ops.Download(firmware.file.string()); });
  const double flash_demanded = dev.GetCounters().DemandedSeconds();
  dev.ResetCounters();
  const double verify = RunToEnd(ops, [&] { ops.Verify(firmware.file.string()); });
  const double verify_demanded = dev.GetCounters().DemandedSeconds();
  const bool ok = ops.Outcome() == ops::TOutcome::kCompleted && dev.Read(0x08000000, bytes.size()) == bytes;

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double total = flash + verify, demanded = flash_demanded + verify_demanded;
  std::printf("flash 1 MiB:   %7.2f s, device demanded %7.2f s\n", flash, flash_demanded);
  std::printf("verify 1 MiB:  %7.2f s, device demanded %7.2f s\n", verify, verify_demanded);
  std::printf("flash+verify:  %7.2f s / %7.2f s = %.3fx (target <= 1.10x, 500 ms poll included)\n", total,
              demanded, total / demanded);
  std::printf("peak memory:   %ld KiB\n", usage.ru_maxrss);
  std::printf("result:        %s\n", ok ? "device holds the image, verify successful" : "FAILED");
  fs::remove_all(dir);
  return ok ? 0 : 1;
}
