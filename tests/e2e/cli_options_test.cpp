// oskadi-dfu options against every family's simulated bootloader: the option
// bytes read by name, one harmless field written, the device's reset waited
// out and the block read back, and the refusals that keep a board alive.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "tests/support/run_process.h"
#include "tests/support/test_dir.h"

namespace oskadi {
namespace {

namespace fs = std::filesystem;
using test::ProcessResult;
using test::RunProcess;

// One row per simulated family: the profile name passed to the launcher and three NAME=VALUE
// texts. Each text is searched for in stdout followed by a newline.
struct RoundTrip {
  const char* profile;
  const char* before;  // NAME=VALUE as the factory block reads
  const char* set;     // a field no board minds
  const char* after;   // how it reads back
};

// Rows differ in the field each family names. The l072 row sets its field in lower case and
// expects it read back in upper case, so --set must accept the lower-case name.
const RoundTrip kProfiles[] = {
    {"f072", "DATA0=0xFF", "DATA0=0x5A", "DATA0=0x5A"},
    {"f405", "BOR_LEV=3", "BOR_LEV=1", "BOR_LEV=1"},
    {"f411", "BOR_LEV=3", "BOR_LEV=1", "BOR_LEV=1"},
    {"f429", "BOR_LEV=3", "BOR_LEV=1", "BOR_LEV=1"},
    {"f746", "BOR_LEV=3", "BOR_LEV=1", "BOR_LEV=1"},
    {"h743", "BOR_LEV=0", "BOR_LEV=1", "BOR_LEV=1"},
    {"l476", "BOR_LEV=0", "BOR_LEV=1", "BOR_LEV=1"},
    {"g0b1", "BORR_LEV=3", "BORR_LEV=1", "BORR_LEV=1"},
    {"g474", "BOR_LEV=0", "BOR_LEV=1", "BOR_LEV=1"},
    {"wb55", "BOR_LEV=0", "BOR_LEV=1", "BOR_LEV=1"},
    {"u585", "BOR_LEV=0", "BOR_LEV=1", "BOR_LEV=1"},
    {"gd32vf103", "DATA0=0xFF", "DATA0=0x5A", "DATA0=0x5A"},
    {"f105", "DATA0=0xFF", "DATA0=0x5A", "DATA0=0x5A"},
    {"f303", "DATA0=0xFF", "DATA0=0x5A", "DATA0=0x5A"},
    {"l072", "BOR_LEV=0", "bor_lev=9", "BOR_LEV=9"},
    {"l151", "BOR_LEV=0", "BOR_LEV=9", "BOR_LEV=9"},
    {"h7a3", "BOR_LEV=0", "BOR_LEV=1", "BOR_LEV=1"},
    {"at32f415", "DATA1=0xFF", "DATA1=0x5A", "DATA1=0x5A"},
    {"apm32f072", "DATA1=0xFF", "DATA1=0x5A", "DATA1=0x5A"},
};

// gtest uses this overload to print a parameter in failure messages; without it the struct would
// be shown as raw bytes.
void PrintTo(const RoundTrip& p, std::ostream* os) { *os << p.profile << " " << p.set; }

bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }


// Fixture for every options test; TestDir supplies the path where saved and loaded memory files
// go.
struct CliOptions : TestDir {
  // oskadi-dfu under the launcher, with the launcher's options before "--".
  ProcessResult Dfu(std::vector<std::string> sim, const std::vector<std::string>& args) {
    std::vector<std::string> argv{OSKADI_DFUSIM_BIN};
    argv.insert(argv.end(), sim.begin(), sim.end());
    // Every run passes --report to the launcher, and the tests look for its counts, such as
    // "blocks written 0," and "option writes", in stderr.
    argv.insert(argv.end(), {"--report", "--", OSKADI_DFU_BIN, "options"});
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv);
  }
};

struct CliOptionsRoundTrip : CliOptions, ::testing::WithParamInterface<RoundTrip> {};

TEST_P(CliOptionsRoundTrip, AHarmlessFieldIsWrittenAndReadBack) {
  const RoundTrip& p = GetParam();
  const std::string device = std::string("profile=") + p.profile;
  const fs::path saved = path / "options.bin";

  // The first run only reads. The factory block must show level 0 and the row's before value, with
  // no complement warning.
  ProcessResult r = Dfu({"--device", device}, {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, " (level 0)\n")) << r.out;
  EXPECT_TRUE(Has(r.out, std::string(p.before) + "\n")) << r.out;
  EXPECT_FALSE(Has(r.err, "not the complement")) << r.err;

  // The block as the device keeps it after the write, for a second run.
  r = Dfu({"--device", device, "--save", "1:1:" + saved.string()}, {"--set", p.set, "--yes"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, std::string(p.after) + "\n")) << r.out;
  EXPECT_TRUE(Has(r.out, "option bytes written and read back")) << r.out;
  // The single --set must be counted as an option write.
  EXPECT_TRUE(Has(r.err, "option writes 1")) << r.err;

  // --load puts the saved block into a fresh simulated device. This third run therefore checks
  // that the value persists as stored bytes, not just in the second run's device.
  r = Dfu({"--device", device, "--load", "1:1:" + saved.string()}, {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, std::string(p.after) + "\n")) << r.out;
  EXPECT_TRUE(Has(r.out, " (level 0)\n")) << r.out;
  EXPECT_FALSE(Has(r.err, "not the complement")) << r.err;
}

// Test names come from the profile field, so a failure reads as
// Families/CliOptionsRoundTrip.AHarmlessFieldIsWrittenAndReadBack/f405.
INSTANTIATE_TEST_SUITE_P(Families, CliOptionsRoundTrip, ::testing::ValuesIn(kProfiles),
                         [](const auto& info) { return std::string(info.param.profile); });

TEST_F(CliOptions, TheF405ReadsAsItsManualNamesIt) {
  const ProcessResult r = Dfu({"--device", "profile=f405"}, {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The whole of stdout is compared, so field order, names and the RDP annotation are fixed
  // exactly.
  EXPECT_EQ(r.out, "RDP=0xAA (level 0)\nBOR_LEV=3\nWDG_SW=1\nnRST_STOP=1\nnRST_STDBY=1\nnWRP=0xFFF\n");

  const ProcessResult json = Dfu({"--device", "profile=f405"}, {"--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  // The JSON is checked by fixed substrings, so key order and the absence of spaces both matter.
  EXPECT_TRUE(Has(json.out, "\"part\":\"STM32F405/F407\",\"alternate\":1,\"address\":\"0x1FFFC000\",\"size\":16,"
                            "\"raw\":\"EFAA1055FFFFFFFFFF0F00F0FFFFFFFF\",\"protection\":\"level 0\"")) << json.out;
  EXPECT_TRUE(Has(json.out, "\"RDP\":{\"value\":170,\"text\":\"0xAA (level 0)\"}")) << json.out;
}

TEST_F(CliOptions, ReadProtectionLevel2IsRefusedWithoutIrreversibleAndNothingIsWritten) {
  // Each of three families is refused with exit 2 before any write. Stderr shows zero blocks
  // written and no option-write count at all.
  for (const char* profile : {"f405", "l476", "u585"}) {
    SCOPED_TRACE(profile);
    const ProcessResult r = Dfu({"--device", std::string("profile=") + profile}, {"--set", "RDP=0xCC", "--yes"});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_TRUE(Has(r.err, "level 2, which is permanent")) << r.err;
    EXPECT_TRUE(Has(r.err, "--irreversible")) << r.err;
    EXPECT_TRUE(Has(r.err, "blocks written 0,")) << r.err;
    EXPECT_FALSE(Has(r.err, "option writes")) << r.err;
  }
}

// The L476 writes its RDP with the first of its two banks' pieces, the F405
// in its only one.
TEST_F(CliOptions, LeavingLevel1NeedsForceAndErasesTheMemory) {
  const fs::path fw = path / "fw.bin", flash = path / "flash.bin";
  WriteWhole(fw, std::string(4096, '\x42'));
  // Each profile first reads as level 1. Without --force it is refused with the loaded 4096 bytes
  // of 0x42 still in place. With --force it moves to level 0 and leaves every byte of memory at
  // 0xFF.
  for (const std::string profile : {"f405", "l476"}) {
    SCOPED_TRACE(profile);
    const std::vector<std::string> sim{"--device", "profile=" + profile + ",read-protected", "--load",
                                       "1:0:" + fw.string(), "--save", "1:0:" + flash.string()};
    ProcessResult r = Dfu(sim, {});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(Has(r.out, "RDP=0xBB (level 1)\n")) << r.out;

    r = Dfu(sim, {"--set", "RDP=0xAA", "--yes"});
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_TRUE(Has(r.err, "erases the device's whole memory; add --force")) << r.err;
    EXPECT_TRUE(Has(r.err, "blocks written 0,")) << r.err;
    // The saved file is the memory the launcher left, so the first 4096 bytes still holding 0x42
    // show the refusal erased nothing.
    EXPECT_EQ(ReadWhole(flash).substr(0, 4096), std::string(4096, '\x42'));

    r = Dfu(sim, {"--set", "RDP=0xAA", "--yes", "--force"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "RDP: 0xBB (level 1) -> 0xAA (level 0)\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "RDP=0xAA (level 0)\n")) << r.out;
    const std::string memory = ReadWhole(flash);
    ASSERT_FALSE(memory.empty());
    // find_first_not_of returns npos only when every byte is 0xFF.
    EXPECT_EQ(memory.find_first_not_of('\xFF'), std::string::npos);
  }
}

TEST_F(CliOptions, AFieldThatDoesNotTakeIsADeviceError) {
  // With --options-not-taken the read-back still shows nBOOT0=1 after asking for 0. The mismatch
  // is reported on stderr with the device path and exits 4, not the usage status 2.
  const ProcessResult r = Dfu({"--device", "profile=g474", "--options-not-taken"}, {"--set", "nBOOT0=0", "--yes"});
  EXPECT_EQ(r.exit_code, 4) << r.out << r.err;
  EXPECT_TRUE(Has(r.out, "nBOOT0=1\n")) << r.out;  // every field as read back
  EXPECT_TRUE(Has(r.err, "usb:1-1:0483:DF11: the option bytes did not take: nBOOT0 reads 1, not 0\n")) << r.err;
}

TEST_F(CliOptions, WithoutYesTheChangeIsOnlyShown) {
  // Without --yes both changes are listed as old -> new in the order given, the run exits 0 and
  // nothing is written.
  const ProcessResult r = Dfu({"--device", "profile=f405"}, {"--set", "BOR_LEV=1", "nRST_STOP=0"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "BOR_LEV: 3 -> 1\nnRST_STOP: 1 -> 0\nNothing written: add --yes to write these option bytes.\n");
  EXPECT_TRUE(Has(r.err, "blocks written 0,")) << r.err;
}

TEST_F(CliOptions, AFieldOrValueTheFamilyLacksIsAUsageErrorListingTheValidOnes) {
  // Each case is a --set argument wrong in a different way: an unknown field, an out-of-range
  // value and a missing '='. Each exits 2, lists the valid fields or values where there are any,
  // and writes nothing.
  const struct {
    const char* set;
    const char* says;
  } cases[] = {
      {"BOR_LEVEL=1", "STM32F405/F407 has no option field BOR_LEVEL; its fields: RDP, BOR_LEV, WDG_SW, nRST_STOP"},
      {"BOR_LEV=4", "BOR_LEV=4: not a value of BOR_LEV; valid: 0 to 3"},
      {"nRST_STOP", "'nRST_STOP' is not NAME=VALUE"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = Dfu({"--device", "profile=f405"}, {"--set", c.set, "--yes"});
    EXPECT_EQ(r.exit_code, 2) << c.set;
    EXPECT_TRUE(Has(r.err, c.says)) << r.err;
    EXPECT_TRUE(Has(r.err, "blocks written 0,")) << r.err;
  }
}

TEST_F(CliOptions, AnUnknownFamilyShowsRawBytesAndRefusesSet) {
  // The plain simulated device: an F4-like map that names no known family.
  ProcessResult r = Dfu({"--devices", "1"}, {});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // With no known family the block is printed as one line of hex bytes after its address, and
  // stderr says it is shown raw.
  EXPECT_EQ(r.out, "0x1FFFC000: EF AA 10 55 FF FF FF FF FF 0F 00 F0 FF FF FF FF\n");
  EXPECT_TRUE(Has(r.err, "is not known; shown raw")) << r.err;

  r = Dfu({"--devices", "1"}, {"--set", "BOR_LEV=1", "--yes"});
  // --set on a block with no field names exits 4, not the usage status 2, and writes no block.
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_TRUE(Has(r.err, "--set refuses to write bytes it cannot name")) << r.err;
  EXPECT_TRUE(Has(r.err, "blocks written 0,")) << r.err;
}

TEST_F(CliOptions, ADeviceWithoutOptionBytesSaysSo) {
  // The h563 profile shows no option-byte target, which the tool reports with exit status 4.
  const ProcessResult r = Dfu({"--device", "profile=h563"}, {});
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_TRUE(Has(r.err, "the device shows no option bytes")) << r.err;
}

TEST_F(CliOptions, ListVerboseSaysWhereTheOptionBytesAre) {
  // This runs list rather than options, so it builds argv itself; Dfu always appends "options" and
  // "--report".
  std::vector<std::string> argv{OSKADI_DFUSIM_BIN, "--device", "profile=l476", "--", OSKADI_DFU_BIN, "list",
                                "--verbose"};
  const ProcessResult r = RunProcess(argv);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "    option bytes: alt 1, 0x1FFF7800, 80 bytes (fields as RM0351")) << r.out;
}

}  // namespace
}  // namespace oskadi
