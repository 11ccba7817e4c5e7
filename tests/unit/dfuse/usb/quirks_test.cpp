// The quirk table against the simulated bootloaders whose behaviour made each
// row: with the row the operation works and says once that it fired; with the
// row turned off the same operation fails, so every workaround is needed.
#include <gtest/gtest.h>

#include <libusb.h>

#include <map>
#include <mutex>
#include <thread>

#include "dfuse/result_codes.h"
#include "dfuse/usb/devices.h"
#include "dfuse/usb/quirks.h"
#include "dfuse/usb/registry.h"
#include "sim/fixture.h"
#include "sim/profiles.h"

using namespace oskadi::dfuse;
using namespace std::chrono_literals;
namespace sim = oskadi::sim;
using usb::Quirk;

namespace {

constexpr DWORD kFlash = 0x08000000;

std::vector<BYTE> Pattern(std::size_t n, unsigned seed) {
  std::vector<BYTE> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<BYTE>((i * 13 + seed * 5 + (i >> 9)) & 0xFF);
  return v;
}

sim::DeviceConfig ProfileConfig(const std::string& name, double scale) {
  auto p = sim::FindProfile(name);
  EXPECT_TRUE(p) << name;
  sim::DeviceConfig c = p->config;
  c.timing.scale = scale;
  return c;
}

// A host that sleeps only a quarter of each poll timeout: it polls early.
class HurriedClock final : public usb::Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  void SleepUntil(TimePoint t) override {
    const auto now = Now();
    if (t > now) std::this_thread::sleep_for((t - now) / 4);
  }
};

struct Outcome {
  DWORD rc = 0;
  DFUThreadContext status{};
  std::string error;
  std::vector<std::string> notes;  // as the operation kept them
  std::vector<std::string> told;   // as the note sink heard them
};

class Quirks : public ::testing::Test {
 protected:
  void TearDown() override { sim::TestBed::Get().UnplugAll(); }

  // Runs one operation (or device command) on `dev` to its end.
  Outcome Run(sim::SimDevice& dev, DWORD operation, std::vector<ImageElement> elements,
              TDfuseDevices::Options options = {}, std::optional<TDeviceCommand> command = {}) {
    Outcome out;
    auto image = std::make_shared<Image>();
    image->elements = std::move(elements);
    std::mutex m;
    options.onNote = [&](const std::string& text) {
      std::lock_guard lock(m);
      out.told.push_back(text);
    };
    TDfuseDevices layer([&](HANDLE h) { return h == 1 ? image : nullptr; }, options);
    DFUThreadContext c;
    c.Operation = operation;
    c.hImage = 1;
    c.bDontSendFFTransfersForUpgrade = operation == OPERATION_UPGRADE ? -1 : 0;
    const auto& cfg = dev.Model().Config();
    char path[64];
    std::snprintf(path, sizeof path, "usb:%s:%04X:%04X", dev.PortPath().c_str(), cfg.vid, cfg.pid);
    std::snprintf(c.szDevLink, sizeof c.szDevLink, "%s", path);
    DWORD code = 0;
    out.rc = command ? layer.LaunchDeviceCommand(&c, *command, 0, &code) : layer.STDFUPRT_LaunchOperation(&c, &code);
    if (out.rc != STDFUPRT_NOERROR) return out;
    for (;;) {
      out.rc = layer.STDFUPRT_GetOperationStatus(code, &out.status);
      if (out.rc != STDFUPRT_NOERROR || out.status.Percent == 100) break;
      std::this_thread::sleep_for(1ms);
    }
    bool idle = false;
    while (!layer.OperationEnded(code, &idle)) std::this_thread::sleep_for(1ms);
    out.error = layer.LastError().message;
    out.notes = layer.OperationNotes(code);
    return out;
  }

  static unsigned Off(Quirk q) { return static_cast<unsigned>(q); }
};

std::string NoteOf(Quirk q) {
  for (const auto& row : usb::QuirkTable())
    if (row.quirk == q) return usb::Quirks::Text(row);
  return "?";
}

// Each row once on, once off, on the profile that needs it.
TEST_F(Quirks, EachWorkaroundIsNeededAndSaysOnceThatItFired) {
  struct Case {
    const char* what;
    const char* profile;
    double scale;
    Quirk quirk;
    DWORD operation;
    std::vector<ImageElement> elements;
    std::optional<TDeviceCommand> command;
    unsigned statusTimeoutMs = 0;  // the tests' own bound on one GETSTATUS, 0 for the default
    BYTE before = 0xFF;            // what the flash holds before
  };
  const std::vector<Case> cases = {
      // Sectors 8 and 9 lie past the first MiB: both stick, one note.
      {"H7 erase past 1 MiB", "h743", 0, Quirk::kClearStuckErase, OPERATION_ERASE,
       {{0x08100000, std::vector<BYTE>(2 * 0x20000, 0)}}, {}, 0, 0xFF},
      {"L4 page erase stalls the announced poll", "l476", 1.0, Quirk::kRetryStalledPoll, OPERATION_UPGRADE,
       {{kFlash, Pattern(3 * 2048 + 100, 1)}}, {}, 0, 0xFF},
      {"G4 takes 1024-byte blocks", "g474", 0, Quirk::kDownloadBlock, OPERATION_UPGRADE,
       {{kFlash, Pattern(5000, 2)}}, {}, 0, 0xFF},
      // The real erase time (16 s x 0.05) outlasts the test's 300 ms bound on one GETSTATUS.
      {"F405 mass erase outlasts what it announces", "f405", 0.05, Quirk::kLongMassErase, 0, {{kFlash, {}}},
       TDeviceCommand::kMassErase, 300, 0xFF},
      // 20 page erases, a Set Address and 20 blocks: the 37th stalls.
      {"F072 stalled status", "f072", 0, Quirk::kClearStalledStatus, OPERATION_UPGRADE,
       {{kFlash, Pattern(40 * 1024, 3)}}, {}, 0, 0xFF},
      // Over old firmware: erased by the claimed 2 KiB pages, half of each real pair stays programmed.
      {"GD32 map from its serial", "gd32vf103", 0, Quirk::kFlashFromSerial, OPERATION_UPGRADE,
       {{kFlash, Pattern(6 * 1024, 4)}}, {}, 0, 0x00},
      // Without the row the map does not parse, and there is nothing to write to.
      {"AT32 map with a blank", "at32f415", 0, Quirk::kLayoutBlanks, OPERATION_UPGRADE,
       {{kFlash, Pattern(5 * 1024 + 10, 6)}}, {}, 0, 0xFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool on : {true, false}) {
      SCOPED_TRACE(on ? "row on" : "row off");
      auto& dev = sim::TestBed::Get().Plug(ProfileConfig(c.profile, c.scale));
      if (c.elements[0].data.empty() || c.before != 0xFF) dev.Fill(kFlash, 8192, c.before == 0xFF ? 0x00 : c.before);
      TDfuseDevices::Options options;
      options.limits.totalWait = 5s;
      if (c.statusTimeoutMs) options.limits.statusTransferTimeoutMs = c.statusTimeoutMs;
      if (!on) options.disabledQuirks = Off(c.quirk);
      const Outcome o = Run(dev, c.operation, c.elements, options, c.command);
      if (on) {
        EXPECT_EQ(o.rc, STDFUPRT_NOERROR) << o.error;
        EXPECT_EQ(o.notes, std::vector<std::string>{NoteOf(c.quirk)});
        EXPECT_EQ(o.told, o.notes);
        EXPECT_EQ(dev.State(), sim::DfuState::dfuIDLE);
        if (c.operation == OPERATION_UPGRADE)
          EXPECT_EQ(dev.Read(kFlash, c.elements[0].data.size()), c.elements[0].data);
        if (c.command) EXPECT_EQ(dev.Read(kFlash, 4096), std::vector<BYTE>(4096, 0xFF));
      } else {
        EXPECT_NE(o.rc, STDFUPRT_NOERROR);
        EXPECT_TRUE(o.notes.empty());
      }
      sim::TestBed::Get().Unplug(dev);
    }
  }
}

// Parts that share a flash string (G0B1 and G474, U585 and H7A3) are told
// apart by the rest of their maps: every profile's identity, as its device
// sends it, names one family and no other.
TEST(FamilyTable, EachProfileMatchesExactlyOneFamily) {
  for (const sim::Profile& p : sim::Profiles()) {
    SCOPED_TRACE(p.name);
    usb::DeviceIdentity id{p.config.vid, p.config.pid, p.config.bcd_device, {}, p.config.serial};
    for (const auto& alt : p.config.alts) id.layouts.push_back(alt.layout);
    for (const auto& [alt, claimed] : p.config.behaviour.claimed_layouts) id.layouts[alt] = claimed;
    std::vector<std::string> matched;
    for (const auto& f : usb::FamilyTable())
      if (f.key.Matches(id)) matched.push_back(f.part);
    EXPECT_EQ(matched.size(), 1u) << ::testing::PrintToString(matched);
  }
}

// CLRSTATUS goes only where the H7's row says: below the first MiB an H7
// erase is an ordinary one, and a part that is not an H7 (a newer ROM that
// stalls CLRSTATUS outside dfuERROR) never gets it even when it sticks.
TEST_F(Quirks, TheStuckEraseWorkaroundStaysScoped) {
  {
    auto& h7 = sim::TestBed::Get().Plug(ProfileConfig("h743", 0));
    const Outcome o = Run(h7, OPERATION_ERASE, {{kFlash, std::vector<BYTE>(0x20000, 0)}});
    EXPECT_EQ(o.rc, STDFUPRT_NOERROR) << o.error;
    EXPECT_TRUE(o.notes.empty());
    EXPECT_EQ(h7.GetCounters().Of(sim::Request::kClrStatus), 0u);
    // Past the first MiB: exactly the pair, per sector.
    h7.ResetCounters();
    const Outcome high = Run(h7, OPERATION_ERASE, {{0x08100000, std::vector<BYTE>(2 * 0x20000, 0)}});
    EXPECT_EQ(high.rc, STDFUPRT_NOERROR) << high.error;
    EXPECT_EQ(h7.GetCounters().Of(sim::Request::kClrStatus), 4u);
    EXPECT_EQ(h7.GetCounters().stalls, 0u);
  }
  sim::DeviceConfig other = ProfileConfig("h743", 0);
  other.bcd_device = 0x0300;  // another ROM with the same map: not the H7's identity
  auto& dev = sim::TestBed::Get().Plug(other);
  TDfuseDevices::Options options;
  options.limits.totalWait = 2s;
  const Outcome o = Run(dev, OPERATION_ERASE, {{0x08100000, std::vector<BYTE>(0x20000, 0)}}, options);
  EXPECT_NE(o.rc, STDFUPRT_NOERROR);
  EXPECT_EQ(dev.GetCounters().Of(sim::Request::kClrStatus), 0u);
}

// A part the tables do not know keeps the lenient defaults: an L4-like ROM
// under another bcdDevice still gets its stalled poll asked again, silently.
TEST_F(Quirks, AnUnknownPartGetsTheLenientDefaults) {
  sim::DeviceConfig config = ProfileConfig("l476", 1.0);
  config.bcd_device = 0x0300;
  auto& dev = sim::TestBed::Get().Plug(config);
  const auto data = Pattern(2 * 2048, 5);
  const Outcome o = Run(dev, OPERATION_UPGRADE, {{kFlash, data}});
  EXPECT_EQ(o.rc, STDFUPRT_NOERROR) << o.error;
  EXPECT_EQ(dev.Read(kFlash, data.size()), data);
  EXPECT_GT(dev.GetCounters().stalls, 0u);
  EXPECT_TRUE(o.notes.empty());
}

// The F7 needs no row: a host that honours every poll timeout never meets
// its stall, and one that polls early fails the way the record shows.
TEST_F(Quirks, TheF7StallsAHostThatPollsEarly) {
  const auto data = Pattern(3 * 2048, 4);
  auto& dev = sim::TestBed::Get().Plug(ProfileConfig("f746", 0.1));
  const Outcome ok = Run(dev, OPERATION_UPGRADE, {{kFlash, data}});
  EXPECT_EQ(ok.rc, STDFUPRT_NOERROR) << ok.error;
  EXPECT_EQ(dev.Read(kFlash, data.size()), data);
  EXPECT_EQ(dev.GetCounters().stalls, 0u);
  EXPECT_TRUE(ok.notes.empty());

  HurriedClock hurried;
  TDfuseDevices::Options options;
  options.clock = &hurried;
  const Outcome early = Run(dev, OPERATION_UPGRADE, {{kFlash + 0x8000, data}}, options);
  EXPECT_NE(early.rc, STDFUPRT_NOERROR);
  EXPECT_NE(early.error.find("LIBUSB_ERROR_PIPE"), std::string::npos) << early.error;
}

}  // namespace
