// Flash then verify (upload and compare) of a 256 KiB image on each family's
// simulated bootloader at its realistic times, through the real libusb: the
// time from launch to the end of both against the time the device itself
// demanded (the work it really did, whatever its poll timeouts said, the bus
// time of its data blocks, and the bus's own turnaround for every request
// made). Target: <= 1.05x on every profile. The F072 and the GD32VF103 have
// only 128 KiB of flash: their image fills it.
//
// The turnaround is measured on the same device just before the run, by a
// host that sends nothing but GETSTATUS: umockdev carries every request
// between threads of this process (some two dozen context switches), a cost
// of the simulated bus that no host can avoid. So that extra requests are
// not hidden in it, the run also reports how many it made beyond the three
// each erase and write needs and the one each read needs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <libusb.h>
#include <thread>
#include <vector>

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

// Seconds of one GETSTATUS round trip on the device, which must be idle: the
// median of a few hundred, so that a moment's load on the machine does not
// count.
double BusTurnaround(std::uint16_t vid, std::uint16_t pid) {
  libusb_context* ctx = nullptr;
  if (libusb_init(&ctx) != 0) return 0;
  std::vector<double> times;
  if (libusb_device_handle* h = libusb_open_device_with_vid_pid(ctx, vid, pid)) {
    if (libusb_claim_interface(h, 0) == 0) {
      unsigned char status[6];
      constexpr int kWarm = 20, kCount = 400;
      for (int i = 0; i < kWarm + kCount; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        if (libusb_control_transfer(h, 0xA1, 3, 0, 0, status, 6, 1000) != 6) {
          times.clear();
          break;
        }
        if (i >= kWarm) times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      }
      libusb_release_interface(h, 0);
    }
    libusb_close(h);
  }
  libusb_exit(ctx);
  if (times.empty()) return 0;
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  return times[times.size() / 2];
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
  double demanded = 0, spent = 0, device = 0, turnaround = 0, extra = 0;
  for (auto _ : state) {
    const double before = BusTurnaround(config.vid, config.pid);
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
    // Before and after, as the machine's load may change during the run.
    const double rt = (before + BusTurnaround(config.vid, config.pid)) / 2;
    if (before <= 0 || rt <= before / 2) {
      state.SkipWithError("cannot time the simulated bus");
      break;
    }
    state.SetIterationTime(seconds);
    spent += seconds;
    const double work = c.work_ms_sum / 1000.0 + (c.upload_us_sum + c.download_us_sum) / 1e6;
    device += work;
    demanded += work + static_cast<double>(c.total_requests) * rt;
    turnaround += rt;
    extra += static_cast<double>(c.total_requests) - 3.0 * static_cast<double>(c.erases + c.blocks_written) -
             static_cast<double>(c.blocks_read);
  }
  if (demanded > 0) {
    const double n = static_cast<double>(state.iterations());
    state.counters["KiB"] = static_cast<double>(size / 1024);
    state.counters["demanded_s"] = demanded / n;
    state.counters["spent_s"] = spent / n;
    state.counters["bus_rt_us"] = turnaround / n * 1e6;
    state.counters["extra_req"] = extra / n;
    state.counters["vs_work"] = spent / device;  // the device's work and data alone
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
