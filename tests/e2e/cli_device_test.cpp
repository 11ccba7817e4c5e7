// flash / verify / backup / erase of oskadi-dfu, run as a user runs them,
// against simulated devices seen through the real libusb.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "tests/support/run_process.h"
#include "tests/support/test_dir.h"

namespace oskadi {
namespace {

namespace fs = std::filesystem;
using test::ProcessResult;
using test::RunProcess;

constexpr std::uint32_t kFlashBase = 0x08000000;
constexpr std::size_t kAlt0Size = 1 << 20;  // the simulated part's internal flash

void WriteBytes(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

std::uint32_t Le32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b.at(at + static_cast<std::size_t>(i)));
  return v;
}

// The alternate-0 memory a plain DfuSe file describes, erased bytes elsewhere:
// prefix 11, target prefix 274, then element headers of 8 (address, size).
std::string MemoryOfDfuFile(const std::string& file) {
  std::string memory(kAlt0Size, '\xFF');
  std::size_t at = 11;
  const std::uint32_t elements = Le32(file, at + 270);
  at += 274;
  for (std::uint32_t e = 0; e < elements; ++e) {
    const std::uint32_t address = Le32(file, at), size = Le32(file, at + 4);
    at += 8;
    EXPECT_LE(address - kFlashBase + std::uint64_t{size}, kAlt0Size);
    memory.replace(address - kFlashBase, size, file.substr(at, size));
    at += size;
  }
  return memory;
}

struct CliDevice : TestDir {
  fs::path run_dir, fw, fw_bytes;
  std::string image = RandomBytes(3 * 16384 + 1000, 1);  // across sector 3 into sector 4

  void SetUp() override {
    TestDir::SetUp();
    run_dir = path / "run";  // the private folder for plain firmware lives here
    fs::create_directories(run_dir);
    fs::permissions(run_dir, fs::perms::owner_all);
    fw_bytes = path / "fw.bin";
    fw = path / "fw.dfu";
    WriteBytes(fw_bytes, image);
    const auto r = RunProcess({OSKADI_DFU_BIN, "pack", "--vid", "0x0483", "--pid", "0xDF11", "--version", "0x2200",
                               "--element", "0x08000000=" + fw_bytes.string(), "-o", fw.string(), "--encrypt"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  void TearDown() override {
    // Whatever happened, no plain firmware stays behind.
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(run_dir, ec))
      if (!e.is_directory()) ADD_FAILURE() << "left behind: " << e.path();
    for (const auto& e : fs::directory_iterator(path, ec))
      EXPECT_EQ(e.path().string().find(".oskadi.dfu"), std::string::npos) << "left behind: " << e.path();
    TestDir::TearDown();
  }

  std::map<std::string, std::string> Env() const { return {{"XDG_RUNTIME_DIR", run_dir.string()}}; }

  // oskadi-dfu under the launcher, with the launcher's options before "--".
  // file_size_limit: RLIMIT_FSIZE for both, 0 for none.
  ProcessResult Dfu(std::vector<std::string> sim, std::vector<std::string> args, const std::string& input = {},
                    std::uint64_t file_size_limit = 0) {
    std::vector<std::string> argv{OSKADI_DFUSIM_BIN};
    argv.insert(argv.end(), sim.begin(), sim.end());
    argv.insert(argv.end(), {"--", OSKADI_DFU_BIN});
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv, input, Env(), file_size_limit);
  }

  std::string Flashed() const {
    std::string m(kAlt0Size, '\xFF');
    m.replace(0, image.size(), image);
    return m;
  }
};

TEST_F(CliDevice, EachCommandDoesItsWork) {
  const fs::path mem = path / "mem.bin", random = path / "random.bin", out = path / "backup.dfu";

  // flash --verify: exactly the image, the rest of the flash untouched (erased).
  auto r = Dfu({"--save", "1:0:" + mem.string()}, {"flash", "--verify", fw.string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(ReadWhole(mem), Flashed());
  // The selection logs what the window's does, in its order.
  EXPECT_EQ(r.out.rfind(
                "STDFU_Open (0x12340000): OK\n[I]STDFUPRT_CreateMappingFromDevice (0x12340000): OK\n"
                "NbAlternates: 3\n[I]STDFU_GetDFUDescriptor (0x12340000): OK\n",
                0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("[U]STDFUPRT_LaunchOperation (0x12340000): OK"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Verify successful!"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nusb:1-1:0483:DF11: flashed and verified\n"), std::string::npos) << r.out;

  // verify of a device that holds the file.
  r = Dfu({"--load", "1:0:" + mem.string()}, {"verify", fw.string()});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Verify successful!"), std::string::npos) << r.out;

  // backup: an encrypted file that decrypts to the device's memory.
  WriteBytes(random, RandomBytes(kAlt0Size, 2));
  r = Dfu({"--load", "1:0:" + random.string()}, {"backup", out.string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("backed up to " + out.string()), std::string::npos) << r.out;
  const fs::path plain = path / "backup.plain";
  ASSERT_EQ(RunProcess({OSKADI_DFU_BIN, "decrypt", out.string(), plain.string()}).exit_code, 0);
  EXPECT_NE(ReadWhole(out).substr(8, 64), ReadWhole(plain).substr(0, 64));
  EXPECT_EQ(MemoryOfDfuFile(ReadWhole(plain)), ReadWhole(random));
  const auto info = RunProcess({OSKADI_DFU_BIN, "info", out.string()});
  EXPECT_EQ(info.exit_code, 0) << info.err;
  EXPECT_NE(info.out.find("0483"), std::string::npos) << info.out;

  // erase: every erasable byte back to 0xFF.
  r = Dfu({"--load", "1:0:" + random.string(), "--save", "1:0:" + mem.string()}, {"erase"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(ReadWhole(mem), std::string(kAlt0Size, '\xFF'));
  EXPECT_NE(r.out.find(": erased\n"), std::string::npos) << r.out;
}

TEST_F(CliDevice, DeviceIsChosenByIndexOrPath) {
  const fs::path mem1 = path / "m1.bin", mem2 = path / "m2.bin";
  const std::vector<std::string> two = {"--devices", "2", "--save", "1:0:" + mem1.string(), "--save",
                                        "2:0:" + mem2.string()};
  auto r = Dfu(two, {"flash", "--device", "1", fw.string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(ReadWhole(mem1), std::string(kAlt0Size, '\xFF'));
  EXPECT_EQ(ReadWhole(mem2), Flashed());

  const auto list = Dfu({"--devices", "2"}, {"list"});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(list.out, m, std::regex("\n1  (\\S+)"))) << list.out;
  const std::string second = m[1];
  r = Dfu(two, {"flash", "--device=" + second, fw.string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(ReadWhole(mem1), std::string(kAlt0Size, '\xFF'));
  EXPECT_EQ(ReadWhole(mem2), Flashed());
  EXPECT_NE(r.out.find(second + ": flashed\n"), std::string::npos) << r.out;
}

TEST_F(CliDevice, ExitCodeTellsTheKindOfFailure) {
  const fs::path damaged = path / "damaged.dfu", other = path / "other.dfu", loaded = path / "loaded.bin";
  WriteBytes(damaged, RandomBytes(5000, 3));
  ASSERT_EQ(RunProcess({OSKADI_DFU_BIN, "encrypt", "--password-stdin", fw.string(), other.string()}, "not ours\n")
                .exit_code,
            0);
  std::string memory = Flashed();
  memory[2] = static_cast<char>(~memory[2]);
  WriteBytes(loaded, memory);
  const std::string f = fw.string();

  struct Case {
    std::vector<std::string> sim, args;
    int exit;
    std::string says;  // on standard output or error
  };
  const std::vector<Case> cases = {
      // usage
      {{}, {"flash"}, 2, "missing FILE"},
      {{}, {"flash", f, f}, 2, "unexpected argument"},
      {{}, {"flash", "--all", "--device", "0", f}, 2, "exclude each other"},
      {{}, {"verify", "--all", f}, 2, "unknown option --all"},
      {{}, {"erase", "now"}, 2, "unexpected argument"},
      {{}, {"backup"}, 2, "missing OUT"},
      // file
      {{}, {"flash", (path / "absent.dfu").string()}, 3, "no such file"},
      {{}, {"flash", "/dev/zero"}, 3, "/dev/zero: not a regular file"},
      {{}, {"backup", "-"}, 2, "standard output"},
      {{}, {"flash", damaged.string()}, 3, "[U]STDFUFILES_OpenExistingDFUFile (0x1234"},
      {{}, {"verify", other.string()}, 3, "verify failed: file error"},
      {{}, {"backup", (path / "no" / "such" / "out.dfu").string()}, 3, "does not exist"},
      {{}, {"backup", path.string()}, 3, "is a folder"},
      // device
      {{"--devices", "0"}, {"flash", f}, 4, "No DFU device found."},
      {{"--devices", "0"}, {"flash", "--all", f}, 4, "No DFU device found."},
      {{"--devices", "2"}, {"erase"}, 4, "2 DFU devices are present; choose one with --device PATH|INDEX"},
      {{"--devices", "1"}, {"verify", "--device", "1", f}, 4, "no DFU device with index 1"},
      {{"--devices", "1"}, {"verify", "--device", "usb:9-9:0483:DF11", f}, 4, "no DFU device at usb:9-9"},
      {{"--deny-open"}, {"flash", f}, 4, "install the udev rule 70-oskadi-flash.rules"},
      {{"--error-at-block", "2"}, {"flash", f}, 4, "Target 00: Error Code:"},
      {{"--device", "read-protected"}, {"erase"}, 4, "erase failed: device error"},
      {{"--unplug-at-block", "3"}, {"backup", (path / "b.dfu").string()}, 4, "backup failed: device error"},
      // verify difference
      {{"--load", "1:0:" + loaded.string()}, {"verify", f}, 5, "First difference at address 0x08000002"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.sim) + " " + testing::PrintToString(c.args));
    const auto r = Dfu(c.sim, c.args);
    EXPECT_EQ(r.exit_code, c.exit) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
  }
  EXPECT_FALSE(fs::exists(path / "b.dfu"));
}

// The device is read only for an output that can be written: a file is made
// and removed in its folder first.
TEST_F(CliDevice, BackupRefusesAnOutputItCannotWriteBeforeReadingTheDevice) {
  ASSERT_EQ(::mkfifo((path / "fifo.dfu").c_str(), 0600), 0);
  const std::pair<std::string, const char*> rows[] = {
      {"/proc/x.dfu", "/proc/x.dfu: cannot be written: Cannot create file"},
      {"/dev/null", "Not a regular file (a character device)"},
      {(path / "fifo.dfu").string(), "Not a regular file (a FIFO)"},
  };
  for (const auto& [out, says] : rows) {
    SCOPED_TRACE(out);
    const auto r = Dfu({}, {"backup", out});
    EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(says), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.out.find("[B]"), std::string::npos) << r.out;
  }
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

// A plain backup that cannot be written whole fails the backup, with the
// system's reason after the failing call's line; the output stays as it was.
TEST_F(CliDevice, BackupThatCannotBeWrittenWholeFailsAndLeavesTheOutput) {
  const fs::path out = path / "backup.dfu";
  WriteBytes(out, "precious");
  const auto r = Dfu({}, {"backup", out.string()}, {}, 256 * 1024);
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  EXPECT_NE(r.out.find("[B]STDFUFILES_CloseDFUFile (0x1234600D): File general error\nStream write error \""),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(std::string(std::strerror(EFBIG)) + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("backup failed: the file could not be written"), std::string::npos) << r.out;
  EXPECT_EQ(ReadWhole(out), "precious");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(path)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"run", "fw.bin", "fw.dfu", "backup.dfu"}));  // nothing beside the output
}

TEST_F(CliDevice, FlashAllRunsEveryDeviceAndReportsEach) {
  const fs::path m1 = path / "m1.bin", m2 = path / "m2.bin", m3 = path / "m3.bin";
  const auto r = Dfu({"--device", "serial=A", "--device", "serial=B,read-protected", "--device", "serial=C", "--save",
                      "1:0:" + m1.string(), "--save", "2:0:" + m2.string(), "--save", "3:0:" + m3.string()},
                     {"flash", "--all", "--verify", fw.string()});
  EXPECT_EQ(r.exit_code, 4) << r.out << r.err;
  const std::regex summary(
      "Summary:\n"
      "  (usb:\\S+): flashed and verified\n"
      "  (usb:\\S+): flash failed: device error\n"
      "  (usb:\\S+): flashed and verified\n$");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.out, m, summary)) << r.out;
  // Log lines name their device; the failing one carries the failure report.
  EXPECT_NE(r.out.find(m[2].str() + ": Target 00: Error Code:"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(m[1].str() + ": Verify successful!"), std::string::npos) << r.out;
  EXPECT_EQ(ReadWhole(m1), Flashed());
  EXPECT_EQ(ReadWhole(m3), Flashed());
}

TEST_F(CliDevice, CtrlCStopsTheFlashAndLeavesTheDeviceIdle) {
  // Large and slow enough that the flash is still running when the signal comes.
  image = RandomBytes(256 * 1024, 4);
  WriteBytes(fw_bytes, image);
  ASSERT_EQ(RunProcess({OSKADI_DFU_BIN, "pack", "--vid", "0x0483", "--pid", "0xDF11", "--version", "0x2200",
                        "--element", "0x08000000=" + fw_bytes.string(), "-o", fw.string(), "--encrypt"})
                .exit_code,
            0);
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    test::RunningProcess run({OSKADI_DFUSIM_BIN, "--timing", "realistic", "--report", "--", OSKADI_DFU_BIN, "flash", fw.string()},
                Env());
    ASSERT_TRUE(run.WaitFor(std::regex("\nflash [1-9]0%"))) << run.Text();
    run.Signal(sig);  // the launcher hands it on, as a terminal does to the whole group
    EXPECT_EQ(run.Wait(), sig == SIGINT ? 130 : 143) << run.Text();
    const std::string& out = run.Text();
    EXPECT_NE(out.find("[A]STDFUPRT_StopOperation (0x12340000): OK"), std::string::npos) << out;
    EXPECT_NE(out.find(sig == SIGINT ? "Interrupted (Ctrl-C)" : "Interrupted (SIGTERM)"), std::string::npos) << out;
    EXPECT_NE(out.find("usb:1-1:0483:DF11: flash interrupted; stopped as Abort does"), std::string::npos) << out;
    EXPECT_EQ(out.find("Size: "), std::string::npos) << "the flash ran to its end:\n" << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("device 1 .*state dfuIDLE/OK"))) << out;
  }
}

// A device whose map gives an operation nothing to work on is refused before
// anything is launched, with a line that says why: no "erased" for an erase
// that erased nothing, no empty backup.
TEST_F(CliDevice, OperationsTheMapCannotServeAreRefusedBeforeLaunch) {
  const std::string out = (path / "b.dfu").string(), f = fw.string();
  const std::string unparsed = "1:0:@Internal Flash  /0x08000000/04*016Kz";
  struct Case {
    std::vector<std::string> sim, args;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"--raw-layout", unparsed}, {"erase"},
       "Erase refused: the memory layout of alternate 0 could not be parsed (missing or unknown access letter"},
      {{"--raw-layout", unparsed}, {"backup", out}, "Backup refused: the memory layout of alternate 0 could not be parsed ("},
      {{"--raw-layout", "1:0:Internal Flash"}, {"erase"}, "Erase refused: alternate 0 describes no memory"},
      {{"--layout", "1:0:@Flash /0x08000000/04*016Kf"}, {"backup", out}, "Backup refused: alternate 0 has no readable sector"},
      {{"--layout", "1:0:@Flash /0x08000000/04*016Kf"}, {"verify", f}, "Verify refused: alternate 0 has no readable sector"},
      {{"--layout", "1:0:@Flash /0x08000000/04*016Ke"}, {"erase"}, "Erase refused: alternate 0 has no erasable sector"},
      {{"--layout", "1:0:@Flash /0x08000000/04*016Kc"}, {"flash", f}, "Flash refused: alternate 0 has no writeable sector"},
      // A file that holds more than the device's memory is refused before it is loaded.
      {{"--layout", "1:0:@Flash /0x08000000/02*016Kg"}, {"flash", f},
       "Flash refused: the file's image for alternate 0 holds 50152 bytes, more than the 32768 bytes of the device's "
       "memory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.sim) + " " + testing::PrintToString(c.args));
    auto sim = c.sim;
    sim.push_back("--report");
    const auto r = Dfu(sim, c.args);
    EXPECT_EQ(r.exit_code, 4) << r.out << r.err;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.out.find("STDFUPRT_LaunchOperation"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("STDFUFILES_OpenExistingDFUFile"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.args[0] + " failed: device error"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("blocks written 0, read 0; erases 0"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(out));

  // The layer's note on the layout is kept for the one who looks.
  const auto list = Dfu({"--raw-layout", unparsed}, {"list", "--verbose"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_NE(list.out.find("    note: alternate 0: missing or unknown access letter at offset 18\n"), std::string::npos)
      << list.out;
}

// Memory follows what is really read, not what a device claims: backup and
// erase of a device whose flash claims 4 GiB (each stopped early by a fault)
// stay small, where taking the claim at its word would need gigabytes.
TEST_F(CliDevice, MemoryFollowsWhatIsReadNotWhatTheDeviceClaims) {
  // The other alternates lose their memory, so that nothing overlaps the claim.
  const std::vector<std::string> huge = {"--layout", "1:0:@Huge Flash /0x00000000/4095*001Mg", "--raw-layout",
                                         "1:1:@Option Bytes", "--raw-layout", "1:2:@OTP Memory"};
  struct Case {
    std::vector<std::string> fault, args;
  };
  const std::vector<Case> cases = {
      {{"--error-at-block", "3"}, {"backup", (path / "b.dfu").string()}},
      {{"--error-at-address", "0x00100000"}, {"erase"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto sim = huge;
    sim.insert(sim.end(), c.fault.begin(), c.fault.end());
    const auto r = Dfu(sim, c.args);
    EXPECT_EQ(r.exit_code, 4) << r.out << r.err;
    EXPECT_NE(r.out.find("Target 00: Error Code:"), std::string::npos) << r.out;  // it did start
    EXPECT_LT(r.peak_rss_kib, test::kSmallPeakRssKib) << "peak resident set of the tool and the simulated device";
  }
}

TEST(CliDeviceHelp, EveryCommandDescribesItselfAndItsExitCodes) {
  for (const std::string command : {"flash", "verify", "backup", "erase"}) {
    const auto r = RunProcess({OSKADI_DFU_BIN, command, "--help"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.rfind("Usage: oskadi-dfu " + command + " ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("5 verify difference, 130 Ctrl-C"), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace oskadi
