// Flash then verify (upload and compare) of a 256 KiB image on each family's
// simulated bootloader at its realistic times, through the real libusb: the
// time from launch to the end of both against the time the device itself
// demanded (the work it really did, whatever its poll timeouts said, plus the
// bus time of its data blocks). Target: <= 1.05x on every profile. The F072
// and the GD32VF103 have only 128 KiB of flash: their image fills it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include "dfuse/result_codes.h"
#include "dfuse/usb/devices.h"
#include "dfuse/usb/registry.h"
#include "sim/fixture.h"
#include "sim/profiles.h"

using namespace oskadi::dfuse;
namespace sim = oskadi::sim;

namespace {

constexpr DWORD kFlash = 0x08000000;
constexpr std::size_t kImage = 256 * 1024;

bool Run(TDfuseDevices& layer, DWORD operation, HANDLE image, const std::string& path) {
  DFUThreadContext c;
  c.Operation = operation;
  c.hImage = image;
  c.bDontSendFFTransfersForUpgrade = operation == OPERATION_UPGRADE ? -1 : 0;
  std::snprintf(c.szDevLink, sizeof c.szDevLink, "%s", path.c_str());
  DWORD code = 0;
  if (layer.STDFUPRT_LaunchOperation(&c, &code) != STDFUPRT_NOERROR) return false;
  for (;;) {
    DFUThreadContext st;
    if (layer.STDFUPRT_GetOperationStatus(code, &st) != STDFUPRT_NOERROR) {
      std::fprintf(stderr, "operation failed: %s\n", layer.OperationErrorText(code).c_str());
      return false;
    }
    if (st.Percent == 100) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void BM_FlashVerify(benchmark::State& state, const sim::Profile& profile) {
  sim::DeviceConfig config = profile.config;
  config.timing.scale = 1.0;
  auto& dev = sim::TestBed::Get().Plug(config);
  const std::size_t size = std::min(kImage, dev.Model().AltSize(0));
  std::map<HANDLE, std::shared_ptr<Image>> images;
  auto firmware = std::make_shared<Image>();
  firmware->elements.push_back({kFlash, std::vector<BYTE>(size)});
  for (std::size_t i = 0; i < size; ++i) firmware->elements[0].data[i] = static_cast<BYTE>(i * 7 + (i >> 11));
  images[1] = firmware;
  TDfuseDevices::Options options;
  options.onNote = [](const std::string&) {};
  TDfuseDevices layer(
      [&](HANDLE h) {
        const auto it = images.find(h);
        return it == images.end() ? nullptr : it->second;
      },
      options);
  char ids[16];
  std::snprintf(ids, sizeof ids, ":%04X:%04X", config.vid, config.pid);
  const std::string path = "usb:" + dev.PortPath() + ids;
  layer.Registry()->Locate(path);  // the record is read on arrival, outside the timing
  double demanded = 0, spent = 0;
  for (auto _ : state) {
    auto readBack = std::make_shared<Image>();
    readBack->elements.push_back({kFlash, std::vector<BYTE>(size)});
    images[2] = readBack;
    dev.ResetCounters();
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = Run(layer, OPERATION_UPGRADE, 1, path) && Run(layer, OPERATION_UPLOAD, 2, path);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!ok || readBack->elements[0].data != firmware->elements[0].data) {
      state.SkipWithError("flash or verify failed");
      break;
    }
    const sim::Counters c = dev.GetCounters();
    state.SetIterationTime(seconds);
    spent += seconds;
    demanded += c.work_ms_sum / 1000.0 + (c.upload_us_sum + c.download_us_sum) / 1e6;
  }
  if (demanded > 0) {
    state.counters["KiB"] = static_cast<double>(size / 1024);
    state.counters["demanded_s"] = demanded / state.iterations();
    state.counters["spent_s"] = spent / state.iterations();
    state.counters["ratio"] = spent / demanded;  // target <= 1.05
  }
  sim::TestBed::Get().Unplug(dev);
}

}  // namespace

int main(int argc, char** argv) {
  sim::EnsurePreloaded(argv);
  sim::TestBed::Get();  // before libusb starts
  for (const sim::Profile& p : sim::Profiles())
    benchmark::RegisterBenchmark(("BM_FlashVerify256K/" + p.name).c_str(), BM_FlashVerify, p)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
