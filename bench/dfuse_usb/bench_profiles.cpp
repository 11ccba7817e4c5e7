// Flash then verify (upload and compare) of a 256 KiB image on each family's
// simulated bootloader at its realistic times, through the real libusb: the
// time from launch to the end of both against the time the device demands of
// any host for that work: that of an ideal host, run just before on the same
// device and bus. Target: <= 1.02x on every profile. The F072, the
// GD32VF103, the AT32F415 and the APM32F072 have only 128 KiB of flash, the
// L072 192 KiB: their image fills it.
//
// The ideal host sends nothing but the requests the work needs, on raw
// libusb, from one thread, and sleeps exactly the poll timeouts. It knows the
// part beforehand (its real memory layout, the largest block it takes) and
// meets its quirks the cheapest way: a stalled poll is asked again after the
// last timeout, a stalled start is cleared and sent again. So the reference
// holds the device's work and its data blocks' bus time, and also what the
// simulated bus costs per request (umockdev carries each one between threads,
// some two dozen context switches), which no host can avoid. "vs_work" gives
// the run against the device's work and data time alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <libusb.h>
#include <span>
#include <thread>
#include <vector>

#include "dfuse/result_codes.h"
#include "dfuse/usb/devices.h"
#include "dfuse/usb/layout.h"
#include "dfuse/usb/registry.h"
#include "sim/fixture.h"
#include "bench/dfuse_usb/run_operation.h"
#include "platform/system.h"
#include "sim/profiles.h"

using namespace oskadi::dfuse;
namespace sim = oskadi::sim;

namespace {

constexpr DWORD kFlash = 0x08000000;
constexpr std::size_t kImage = 256 * 1024;

class IdealHost {
 public:
  IdealHost(std::uint16_t vid, std::uint16_t pid) {
    if (libusb_init(&ctx_) != 0) return;
    h_ = libusb_open_device_with_vid_pid(ctx_, vid, pid);
    claimed_ = h_ && libusb_claim_interface(h_, 0) == 0 && libusb_set_interface_alt_setting(h_, 0, 0) == 0;
  }
  ~IdealHost() {
    if (claimed_) libusb_release_interface(h_, 0);
    if (h_) libusb_close(h_);
    if (ctx_) libusb_exit(ctx_);
  }

  // Erases the sectors under the image, writes it in blocks of `block`
  // bytes, reads it back; false if any step failed or the bytes differ.
  bool FlashVerify(const std::vector<Sector>& sectors, const std::vector<BYTE>& image, std::size_t block) {
    if (!claimed_) return false;
    // Some parts come up in dfuERROR.
    BYTE st[6];
    if (libusb_control_transfer(h_, 0xA1, 3, 0, 0, st, 6, 5000) != 6) return false;
    if (st[4] == 10 && libusb_control_transfer(h_, 0x21, 4, 0, 0, nullptr, 0, 5000) != 0) return false;
    for (const Sector& s : sectors)
      if (s.address < kFlash + image.size() && s.End() > kFlash && !Command(0x41, s.address)) return false;
    if (!Command(0x21, kFlash)) return false;
    for (std::size_t off = 0, n = 2; off < image.size(); off += block, ++n) {
      const std::size_t len = std::min(block, image.size() - off);
      if (!Send(static_cast<std::uint16_t>(n), {image.data() + off, len})) return false;
    }
    if (!Abort() || !Command(0x21, kFlash) || !Abort()) return false;
    std::vector<BYTE> back(image.size());
    for (std::size_t off = 0, n = 2; off < back.size(); off += block, ++n) {
      const int len = static_cast<int>(std::min(block, back.size() - off));
      if (libusb_control_transfer(h_, 0xA1, 2, static_cast<std::uint16_t>(n), 0, back.data() + off,
                                  static_cast<std::uint16_t>(len), 5000) != len)
        return false;
    }
    return Abort() && back == image;
  }

 private:
  enum class Wait { kDone, kStartStalled, kFailed };

  bool Command(BYTE code, DWORD address) {
    const BYTE cmd[5] = {code, BYTE(address), BYTE(address >> 8), BYTE(address >> 16), BYTE(address >> 24)};
    return Send(0, cmd);
  }

  // One DNLOAD and the polls that see it done; a start the part stalled is
  // cleared and sent again.
  bool Send(std::uint16_t block, std::span<const BYTE> data) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      if (libusb_control_transfer(h_, 0x21, 1, block, 0, const_cast<BYTE*>(data.data()),
                                  static_cast<std::uint16_t>(data.size()), 5000) != static_cast<int>(data.size()))
        return false;
      switch (WaitDone()) {
        case Wait::kDone:
          return true;
        case Wait::kStartStalled:
          if (libusb_control_transfer(h_, 0x21, 4, 0, 0, nullptr, 0, 5000) != 0) return false;
          continue;
        case Wait::kFailed:
          return false;
      }
    }
    return false;
  }

  Wait WaitDone() {
    std::chrono::milliseconds last{0};
    for (int polls = 0; polls < 1000; ++polls) {
      BYTE st[6];
      const int rc = libusb_control_transfer(h_, 0xA1, 3, 0, 0, st, 6, 60000);
      if (rc == LIBUSB_ERROR_PIPE) {
        if (last.count() == 0) return Wait::kStartStalled;
        std::this_thread::sleep_for(last);
        continue;
      }
      if (rc != 6) return Wait::kFailed;
      if (st[4] == 3 || st[4] == 4) {  // dfuDNLOAD-SYNC, dfuDNBUSY
        last = std::chrono::milliseconds(st[1] | st[2] << 8 | st[3] << 16);
        std::this_thread::sleep_for(last);
        continue;
      }
      return (st[4] == 2 || st[4] == 5) && st[0] == 0 ? Wait::kDone : Wait::kFailed;
    }
    return Wait::kFailed;
  }

  bool Abort() { return libusb_control_transfer(h_, 0x21, 6, 0, 0, nullptr, 0, 5000) == 0; }

  oskadi::platform::PreciseSleeps precise_;
  libusb_context* ctx_ = nullptr;
  libusb_device_handle* h_ = nullptr;
  bool claimed_ = false;
};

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
  // The part's real map (not what a GD32 claims) and the block it really takes.
  const std::vector<Sector> sectors = usb::ParseMemoryLayout(config.alts[0].layout).layout.sectors;
  std::size_t block = config.transfer_size;
  if (config.behaviour.download_block_limit) block = std::min<std::size_t>(block, config.behaviour.download_block_limit);
  double demanded = 0, spent = 0, work = 0;
  for (auto _ : state) {
    const auto i0 = std::chrono::steady_clock::now();
    bool ideal_ok = false;
    {
      IdealHost ideal(config.vid, config.pid);
      ideal_ok = ideal.FlashVerify(sectors, firmware->elements[0].data, block);
    }
    const double ideal_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - i0).count();
    if (!ideal_ok) {
      state.SkipWithError("the ideal host failed");
      break;
    }
    dev.Fill(kFlash, size, 0x00);  // nothing the ideal host wrote may count
    auto readBack = std::make_shared<Image>();
    readBack->elements.push_back({kFlash, std::vector<BYTE>(size)});
    images[2] = readBack;
    dev.ResetCounters();
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = oskadi::bench::RunOperation(layer, OPERATION_UPGRADE, 1, path, std::chrono::milliseconds(2)) &&
                    oskadi::bench::RunOperation(layer, OPERATION_UPLOAD, 2, path, std::chrono::milliseconds(2));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!ok || readBack->elements[0].data != firmware->elements[0].data) {
      state.SkipWithError("flash or verify failed");
      break;
    }
    const sim::Counters c = dev.GetCounters();
    state.SetIterationTime(seconds);
    spent += seconds;
    work += c.work_ms_sum / 1000.0 + (c.upload_us_sum + c.download_us_sum) / 1e6;
    demanded += ideal_seconds;
  }
  if (demanded > 0) {
    const double n = static_cast<double>(state.iterations());
    state.counters["KiB"] = static_cast<double>(size / 1024);
    state.counters["demanded_s"] = demanded / n;
    state.counters["spent_s"] = spent / n;
    state.counters["vs_work"] = spent / work;    // the device's work and data time alone
    state.counters["ratio"] = spent / demanded;  // target <= 1.02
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
