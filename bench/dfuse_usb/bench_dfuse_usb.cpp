// Upgrade then upload of a 1 MiB image on a simulated STM32F4 bootloader,
// through the real libusb:
//  - realistic timing: time from launch to 100 % against the time the device
//    itself demanded: its poll timeouts and the bus time of its data blocks
//    (target <= 1.05x);
//  - zero timing: the layer's own throughput, and control transfers per KiB
//    against the minimum the protocol needs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include "dfuse/result_codes.h"
#include "dfuse/usb/devices.h"
#include "dfuse/usb/registry.h"
#include "bench/dfuse_usb/run_operation.h"
#include "sim/fixture.h"

using namespace oskadi::dfuse;
namespace sim = oskadi::sim;

namespace {

constexpr DWORD kFlash = 0x08000000;
constexpr std::size_t kSize = 1024 * 1024;

struct Rig {
  std::map<HANDLE, std::shared_ptr<Image>> images;
  TDfuseDevices layer{[this](HANDLE h) {
    const auto it = images.find(h);
    return it == images.end() ? nullptr : it->second;
  }};
};

std::shared_ptr<Image> Firmware() {
  auto image = std::make_shared<Image>();
  image->elements.push_back({kFlash, std::vector<BYTE>(kSize)});
  for (std::size_t i = 0; i < kSize; ++i) image->elements[0].data[i] = static_cast<BYTE>(i * 7 + (i >> 11));
  return image;
}

struct Cycle {
  double seconds = 0;
  sim::Counters counters;
  bool ok = false;
};

Cycle UpgradeThenUpload(Rig& rig, sim::SimDevice& dev) {
  rig.images[1] = Firmware();
  auto readBack = std::make_shared<Image>();
  readBack->elements.push_back({kFlash, std::vector<BYTE>(kSize)});
  rig.images[2] = readBack;
  const std::string path = "usb:" + dev.PortPath() + ":0483:DF11";
  rig.layer.Registry()->Locate(path);  // the device's record is read on arrival, outside the cycle
  dev.ResetCounters();
  Cycle c;
  const auto t0 = std::chrono::steady_clock::now();
  c.ok = oskadi::bench::RunOperation(rig.layer, OPERATION_UPGRADE, 1, path, std::chrono::microseconds(200)) &&
         oskadi::bench::RunOperation(rig.layer, OPERATION_UPLOAD, 2, path, std::chrono::microseconds(200));
  c.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  c.counters = dev.GetCounters();
  c.ok = c.ok && readBack->elements[0].data == rig.images[1]->elements[0].data;
  return c;
}

void BM_UpgradeUpload_RealisticTiming(benchmark::State& state) {
  sim::DeviceConfig config;
  // The argument is the device's speed in percent of F4 times: 100 is the
  // real thing (over a minute per run), 10 a quick look where the bus's own
  // latency weighs ten times more.
  config.timing = sim::Timing::Realistic(state.range(0) / 100.0);
  auto& dev = sim::TestBed::Get().Plug(config);
  Rig rig;
  double demanded = 0, spent = 0;
  for (auto _ : state) {
    const Cycle c = UpgradeThenUpload(rig, dev);
    if (!c.ok) return state.SkipWithError("operation failed");
    state.SetIterationTime(c.seconds);
    spent += c.seconds;
    demanded += c.counters.DemandedSeconds();
  }
  state.counters["demanded_s"] = demanded / state.iterations();
  state.counters["spent_s"] = spent / state.iterations();
  state.counters["ratio"] = spent / demanded;  // target <= 1.05
  sim::TestBed::Get().Unplug(dev);
}
BENCHMARK(BM_UpgradeUpload_RealisticTiming)->Arg(10)->Arg(100)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_UpgradeUpload_ZeroTiming(benchmark::State& state) {
  auto& dev = sim::TestBed::Get().Plug();  // zero timing
  Rig rig;
  double transfers = 0, minimum = 0;
  const std::size_t ts = dev.Model().Config().transfer_size;
  const std::size_t blocks = (kSize + ts - 1) / ts;
  for (auto _ : state) {
    const Cycle c = UpgradeThenUpload(rig, dev);
    if (!c.ok) return state.SkipWithError("operation failed");
    state.SetIterationTime(c.seconds);
    transfers += static_cast<double>(c.counters.total_requests);
    // The protocol's minimum: every command and written block is a DNLOAD and
    // the two GETSTATUS this device's state machine needs (busy, then idle);
    // one Set Address per run; reading is one UPLOAD per block plus its Set
    // Address and the ABORT before and after.
    minimum += 3.0 * (static_cast<double>(c.counters.erases) + blocks + 1) + (blocks + 3 + 2);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * kSize));
  const double kib = 2.0 * kSize / 1024 * state.iterations();
  state.counters["xfers_per_KiB"] = transfers / kib;
  state.counters["min_xfers_per_KiB"] = minimum / kib;
  state.counters["xfer_ratio"] = transfers / minimum;
  sim::TestBed::Get().Unplug(dev);
}
BENCHMARK(BM_UpgradeUpload_ZeroTiming)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  sim::EnsurePreloaded(argv);
  sim::TestBed::Get();  // before libusb starts
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
