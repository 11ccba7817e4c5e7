// A stop at any point leaves the device usable: on every bootloader the
// simulated device plays, a stop during an erase, a write, a read and a mass
// erase brings the device back to dfuIDLE (through the quirk table, as every
// other request sequence goes), and a read right after works without the
// device being plugged in again.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "dfuse/result_codes.h"
#include "dfuse/usb/devices.h"
#include "sim/fixture.h"
#include "sim/profiles.h"

using namespace oskadi::dfuse;
using namespace std::chrono_literals;
namespace sim = oskadi::sim;

namespace {

// Fast enough for the suite, slow enough that each phase lasts a while.
constexpr double kTimeScale = 0.1;

class StopEveryPhase : public ::testing::TestWithParam<std::string> {
 protected:
  void TearDown() override { sim::TestBed::Get().UnplugAll(); }

  HANDLE Add(std::shared_ptr<Image> image) {
    images_[next_] = std::move(image);
    return next_++;
  }

  DFUThreadContext Context(DWORD operation, HANDLE image) const {
    DFUThreadContext c;
    c.Operation = operation;
    c.hImage = image;
    c.bDontSendFFTransfersForUpgrade = operation == OPERATION_UPGRADE ? -1 : 0;
    std::snprintf(c.szDevLink, sizeof c.szDevLink, "%s", path_.c_str());
    return c;
  }

  // Polls until the operation has the device in `phase`, then stops it and
  // waits for the operation to end; whether the device came back to dfuIDLE.
  bool StopDuring(TDfuseDevices& layer, DWORD code, DWORD phase) {
    DFUThreadContext st;
    const auto limit = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      const DWORD rc = layer.STDFUPRT_GetOperationStatus(code, &st);
      EXPECT_EQ(rc, STDFUPRT_NOERROR) << layer.LastError().message;
      if (rc != STDFUPRT_NOERROR) return false;
      if (st.CurrentPhase == phase) break;
      if (st.Percent == 100 || std::chrono::steady_clock::now() > limit) {
        ADD_FAILURE() << "the operation never reached phase " << phase;
        return false;
      }
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(5ms);  // well inside that phase
    EXPECT_EQ(layer.STDFUPRT_StopOperation(code, &st), STDFUPRT_NOERROR);
    bool idle = false;
    while (!layer.OperationEnded(code, &idle)) std::this_thread::sleep_for(2ms);
    return idle;
  }

  // A verify's read of the first sector, run to its end.
  bool ReadsBack(TDfuseDevices& layer) {
    auto image = std::make_shared<Image>();
    image->origin = ImageOrigin::kMapping;
    image->elements.push_back({first_.start, {}, first_.size});
    auto c = Context(OPERATION_UPLOAD, Add(image));
    DWORD code = 0;
    if (layer.STDFUPRT_LaunchOperation(&c, &code) != STDFUPRT_NOERROR) return false;
    for (;;) {
      DFUThreadContext st;
      if (layer.STDFUPRT_GetOperationStatus(code, &st) != STDFUPRT_NOERROR) {
        ADD_FAILURE() << layer.LastError().message;
        return false;
      }
      if (st.Percent == 100) return true;
      std::this_thread::sleep_for(1ms);
    }
  }

  std::map<HANDLE, std::shared_ptr<Image>> images_;
  HANDLE next_ = 1;
  std::string path_;
  sim::Sector first_;
};

TEST_P(StopEveryPhase, LeavesTheDeviceUsable) {
  auto profile = sim::FindProfile(GetParam());
  ASSERT_TRUE(profile);
  profile->config.timing.scale = kTimeScale;
  sim::SimDevice& dev = sim::TestBed::Get().Plug(profile->config);
  const auto& cfg = dev.Model().Config();
  char path[64];
  std::snprintf(path, sizeof path, "usb:%s:%04X:%04X", dev.PortPath().c_str(), cfg.vid, cfg.pid);
  path_ = path;
  const auto& sectors = dev.Model().Layouts().at(0).sectors;
  ASSERT_GE(sectors.size(), 2u);
  first_ = sectors.front();
  // The last two sectors: on a part with a second bank (an STM32H7's past
  // its first MiB), where erases are slowest to come back.
  const sim::Sector& a = sectors[sectors.size() - 2];
  const sim::Sector& b = sectors.back();
  const std::uint32_t tail = b.start + b.size - a.start;

  TDfuseDevices layer([this](HANDLE h) {
    const auto it = images_.find(h);
    return it == images_.end() ? nullptr : it->second;
  });

  struct Case {
    const char* what;
    DWORD phase;
    DWORD operation;
    std::optional<TDeviceCommand> command;
  };
  const Case cases[] = {
      {"erase", PHASE_ERASE, OPERATION_ERASE, {}},
      {"write", PHASE_WRITE, OPERATION_UPGRADE, {}},
      {"read", PHASE_READ, OPERATION_UPLOAD, {}},
      {"mass erase", PHASE_MASS_ERASE, OPERATION_ERASE, TDeviceCommand::kMassErase},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto image = std::make_shared<Image>();
    if (c.operation == OPERATION_UPLOAD) {
      // All of the memory: reading it lasts long enough to be stopped.
      image->origin = ImageOrigin::kMapping;
      for (const auto& s : sectors)
        if (s.Readable()) image->elements.push_back({s.start, {}, s.size});
    } else {
      image->elements.push_back({a.start, std::vector<BYTE>(tail, 0x5A)});
    }
    auto context = Context(c.operation, Add(image));
    DWORD code = 0;
    const DWORD rc = c.command ? layer.LaunchDeviceCommand(&context, *c.command, 0, &code)
                               : layer.STDFUPRT_LaunchOperation(&context, &code);
    ASSERT_EQ(rc, STDFUPRT_NOERROR) << layer.LastError().message;
    EXPECT_TRUE(StopDuring(layer, code, c.phase)) << "the device did not return to dfuIDLE";
    EXPECT_TRUE(ReadsBack(layer)) << "the device could not be read after the stop";
  }
}

std::vector<std::string> ProfileNames() {
  std::vector<std::string> names;
  for (const auto& p : sim::Profiles()) names.push_back(p.name);
  return names;
}

INSTANTIATE_TEST_SUITE_P(Families, StopEveryPhase, ::testing::ValuesIn(ProfileNames()),
                         [](const auto& info) { return info.param; });

}  // namespace
