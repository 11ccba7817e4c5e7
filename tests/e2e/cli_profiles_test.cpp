// Every operation of oskadi-dfu on every family's simulated bootloader,
// through the launcher and the real libusb: the profiles' maps, transfer
// sizes and quirks, end to end. Timing is zero here; the quirks whose point
// is time have their tests at the layer (quirks_test.cpp).
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "tests/support/run_process.h"
#include "tests/support/test_dir.h"

namespace oskadi {
namespace {

namespace fs = std::filesystem;
using test::ProcessResult;
using test::RunProcess;

struct ProfileCase {
  const char* name;
  const char* family;         // as list --verbose names it
  const char* flashNote;      // a quirk note flash must give, or ""
  const char* eraseNote;      // ... erase
  const char* massEraseNote;  // ... erase --mass
};

// The notes at zero timing: the L4's stall and the F4's long mass erase only
// show when the device takes time.
const ProfileCase kProfiles[] = {
    {"f072", "STM32F0 (STM32F072)", "STM32F072: a status request can stall", "", ""},
    {"f405", "STM32F4 (STM32F405/F407)", "", "", "STM32F405/F407: a mass erase announces 100 ms"},
    {"f407", "STM32F4 (STM32F405/F407)", "", "", "STM32F405/F407: a mass erase announces 100 ms"},
    {"f411", "STM32F4 (STM32F411)", "", "", ""},
    {"f429", "STM32F4 (STM32F429)", "", "", ""},
    {"f746", "STM32F7 (STM32F746)", "", "", ""},
    {"h743", "STM32H7 (STM32H743)", "", "STM32H743: an erase past the first MiB stays in dfuDNBUSY", ""},
    {"l476", "STM32L4 (STM32L476)", "", "", ""},
    {"g0b1", "STM32G0 (STM32G0B1)", "", "", ""},
    {"g474", "STM32G4 (STM32G474)", "STM32G474: takes only 1024-byte download blocks", "", ""},
    {"wb55", "STM32WB (STM32WB55)", "", "", ""},
    {"u585", "STM32U5 (STM32U585)", "", "", ""},
    {"gd32vf103", "GD32VF103 (GD32VF103)", "GD32VF103: its map claims 512 x 2 KiB",
     "GD32VF103: its map claims 512 x 2 KiB", "GD32VF103: its map claims 512 x 2 KiB"},
    {"f105", "STM32F1 (STM32F105/F107)", "", "", ""},
    {"f303", "STM32F3 (STM32F303)", "", "", ""},
    {"l072", "STM32L0 (STM32L072/L073)", "", "", ""},
    {"l151", "STM32L1 (STM32L151)", "", "", ""},
    {"h7a3", "STM32H7 (STM32H7A3)", "", "", ""},
    {"h563", "STM32H5 (STM32H563)", "", "", ""},
    {"at32f415", "AT32F415 (AT32F415)", "AT32F415: its map has a blank before a sector count",
     "AT32F415: its map has a blank before a sector count", "AT32F415: its map has a blank before a sector count"},
    {"apm32f072", "APM32F0 (APM32F072)", "", "", ""},
};

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto at = text.find(what); !what.empty() && at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct CliProfiles : TestDir {
  fs::path run_dir, fw;
  // 40 KiB from the start of the flash: past the F072's 37th stalled status,
  // several of the G4's 1024-byte blocks.
  std::string image = RandomBytes(40 * 1024, 11);

  void SetUp() override {
    TestDir::SetUp();
    run_dir = path / "run";
    fs::create_directories(run_dir);
    fs::permissions(run_dir, fs::perms::owner_all);
    const fs::path bin = path / "fw.bin";
    fw = path / "fw.dfu";
    std::ofstream(bin, std::ios::binary) << image;
    const auto r = RunProcess({OSKADI_DFU_BIN, "pack", "--vid", "0x0483", "--pid", "0xDF11", "--version", "0x0200",
                               "--element", "0x08000000=" + bin.string(), "-o", fw.string(), "--encrypt"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  ProcessResult Dfu(const std::string& profile, std::vector<std::string> sim, std::vector<std::string> args) {
    std::vector<std::string> argv{OSKADI_DFUSIM_BIN, "--device", "profile=" + profile};
    argv.insert(argv.end(), sim.begin(), sim.end());
    argv.insert(argv.end(), {"--", OSKADI_DFU_BIN});
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, {}, {{"XDG_RUNTIME_DIR", run_dir.string()}});
  }
};

// One test per family, so that they run side by side.
struct CliProfileOps : CliProfiles, ::testing::WithParamInterface<ProfileCase> {};

TEST_P(CliProfileOps, EveryOperationWorks) {
  {
    const ProfileCase& p = GetParam();
    const fs::path mem = path / "mem.bin", erased = path / "erased.bin", out = path / "backup.dfu",
                   plain = path / "backup.plain";

    // flash --verify: the image, the rest of the flash left erased.
    auto r = Dfu(p.name, {"--save", "1:0:" + mem.string()}, {"flash", "--verify", fw.string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Verify successful!"), std::string::npos) << r.out;
    const std::string memory = ReadWhole(mem);
    ASSERT_GE(memory.size(), image.size());
    EXPECT_EQ(memory.substr(0, image.size()), image);
    EXPECT_EQ(memory.find_first_not_of('\xFF', image.size()), std::string::npos);
    // Once per operation at most: the flash, then the verify.
    const int notes = Count(r.err, p.flashNote);
    EXPECT_TRUE(*p.flashNote ? notes >= 1 && notes <= 2 : notes == 0) << r.err;

    // verify of a device that holds the file.
    r = Dfu(p.name, {"--load", "1:0:" + mem.string()}, {"verify", fw.string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Verify successful!"), std::string::npos) << r.out;

    // backup: the whole internal flash, encrypted.
    r = Dfu(p.name, {"--load", "1:0:" + mem.string()}, {"backup", out.string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    ASSERT_EQ(RunProcess({OSKADI_DFU_BIN, "decrypt", out.string(), plain.string()}).exit_code, 0);
    const std::string backup = ReadWhole(plain);
    EXPECT_GT(backup.size(), memory.size());  // prefix, headers and suffix around it
    // Each sector is an element of its own: the image's first page (128 bytes on an
    // L0) is whole in the first.
    EXPECT_NE(backup.find(image.substr(0, 128)), std::string::npos);

    // erase, sector by sector, and erase --mass.
    for (const bool mass : {false, true}) {
      SCOPED_TRACE(mass ? "erase --mass" : "erase");
      std::vector<std::string> args{"erase"};
      if (mass) args.push_back("--mass");
      r = Dfu(p.name, {"--load", "1:0:" + mem.string(), "--save", "1:0:" + erased.string()}, args);
      ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
      EXPECT_EQ(ReadWhole(erased), std::string(memory.size(), '\xFF'));
      const char* note = mass ? p.massEraseNote : p.eraseNote;
      EXPECT_EQ(Count(r.err, note), *note ? 1 : 0) << r.err;
    }

    // leave: the firmware starts at the start of the flash, and the device leaves the bus.
    r = Dfu(p.name, {"--report", "--load", "1:0:" + mem.string()}, {"leave"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(": started its firmware (left DFU mode)"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("leaves 1 (last to 0x08000000)"), std::string::npos) << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Families, CliProfileOps, ::testing::ValuesIn(kProfiles),
                         [](const auto& info) { return std::string(info.param.name); });

// dfuERROR at connect, errUNKNOWN or errFIRMWARE, is cleared and costs nothing;
// CLRSTATUS goes only to a device in dfuERROR.
TEST_F(CliProfiles, AnErrorAtConnectIsClearedOnEveryFamily) {
  for (const char* status : {"errUNKNOWN", "errFIRMWARE"})
    for (const char* profile : {"h743", "u585", "f405"}) {
      SCOPED_TRACE(std::string(profile) + " " + status);
      const auto r = RunProcess({OSKADI_DFUSIM_BIN, "--device", std::string("profile=") + profile + ",start-error=" + status,
                                 "--report", "--", OSKADI_DFU_BIN, "flash", fw.string()},
                                {}, {{"XDG_RUNTIME_DIR", run_dir.string()}});
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
      EXPECT_NE(r.err.find(" clrstatus=1 "), std::string::npos) << r.err;
    }
}

TEST_F(CliProfiles, ListVerboseNamesTheFamily) {
  for (const auto& p : kProfiles) {
    SCOPED_TRACE(p.name);
    const auto r = Dfu(p.name, {}, {"list", "--verbose"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(Count(r.out, std::string("\n    family: ") + p.family + "\n"), 1) << r.out;
  }
  // An unknown profile is refused with the names the launcher knows.
  const auto bad = Dfu("f999", {}, {"list"});
  EXPECT_EQ(bad.exit_code, 125);
  EXPECT_NE(bad.err.find("unknown profile 'f999' (known: f072, f405,"), std::string::npos) << bad.err;
  // A map the layer does not know names no family.
  const auto r = Dfu("h743", {"--layout", "1:0:@Internal Flash   /0x08000000/08*128Kg"}, {"list", "--verbose"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.find("family:"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace oskadi
