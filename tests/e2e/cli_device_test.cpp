// flash / verify / backup / erase of oskadi-dfu, run as a user runs them,
// against simulated devices seen through the real libusb.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/file_opens.h"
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
    Pack();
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

  // `image` into FW, encrypted, its first byte at `address`.
  void Pack(const std::string& address = "0x08000000") {
    WriteBytes(fw_bytes, image);
    const auto r = RunProcess({OSKADI_DFU_BIN, "pack", "--vid", "0x0483", "--pid", "0xDF11", "--version", "0x2200",
                               "--element", address + "=" + fw_bytes.string(), "-o", fw.string(), "--encrypt"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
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

TEST_F(CliDevice, SkipUnchangedEndsAsAFullFlashAndSaysWhatItSkipped) {
  // The image fills sectors 0 to 2 and the first 1000 bytes of sector 3; the
  // rest of the flash holds other data, which no flash touches.
  constexpr std::size_t kSector = 16384, kTail = 3 * kSector + 1000;
  const std::string other = RandomBytes(kAlt0Size, 7);
  std::string flashed = other;
  flashed.replace(0, 4 * kSector, std::string(4 * kSector, '\xFF'));
  flashed.replace(0, image.size(), image);
  auto changed = [&](std::size_t at, std::size_t size) {
    std::string m = flashed;
    for (std::size_t i = at; i < at + size; ++i) m[i] = static_cast<char>(~m[i]);
    return m;
  };
  struct Row {
    const char* what;
    std::string before;
    std::vector<std::string> device;  // the launcher's device options
    std::string result;
    bool erases;                      // anything erased or written at all
  };
  const Row rows[] = {
      {"unchanged", flashed, {}, "flashed (4 of 4 sectors unchanged, skipped)", false},
      {"one sector differs", changed(kSector + 100, 1), {}, "flashed (3 of 4 sectors unchanged, skipped)", true},
      {"image bytes match, the tail of their sector is not erased", changed(kTail + 10, 1), {},
       "flashed (3 of 4 sectors unchanged, skipped)", true},
      {"fully different", other, {}, "flashed (0 of 4 sectors unchanged, skipped)", true},
      // A device that cannot be read is flashed whole, whatever it holds.
      {"upload stalls, as read protection answers", flashed, {"--stall", "upload:1"},
       "flashed (the device cannot be read back: every sector flashed)", true},
      {"no upload", flashed, {"--device", "attributes=09"},
       "flashed (the device cannot be read back: every sector flashed)", true},
      {"no readable sector", flashed, {"--device", "rights=f"},
       "flashed (the device cannot be read back: every sector flashed)", true},
  };
  const fs::path before = path / "before.bin", full = path / "full.bin", skipped = path / "skipped.bin";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    WriteBytes(before, row.before);
    std::vector<std::string> sim = row.device;
    sim.insert(sim.end(), {"--load", "1:0:" + before.string()});
    auto with = [&](const fs::path& out) {
      auto v = sim;
      v.insert(v.end(), {"--report", "--save", "1:0:" + out.string()});
      return v;
    };
    const bool refused = row.result.find("cannot be read back") != std::string::npos;
    auto r = Dfu(with(full), {"flash", fw.string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // A device that can be read is also verified: the skipped sectors hold the file too.
    r = Dfu(with(skipped), refused ? std::vector<std::string>{"flash", "--skip-unchanged", fw.string()}
                                   : std::vector<std::string>{"flash", "--skip-unchanged", "--verify", fw.string()});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(ReadWhole(skipped), ReadWhole(full));
    EXPECT_EQ(ReadWhole(skipped), flashed);
    EXPECT_NE(r.out.find("usb:1-1:0483:DF11: " + row.result + (refused ? "" : " and verified") + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("The device cannot be read back: every sector was flashed\n") != std::string::npos, refused)
        << r.out;
    if (!refused) {
      const std::string n = row.result.substr(9, row.result.find(" sectors") - 9);  // "N of M"
      EXPECT_NE(r.out.find("Sectors unchanged, not flashed: " + n + "\n"), std::string::npos) << r.out;
    }
    EXPECT_EQ(r.err.find("blocks written 0, read") != std::string::npos && r.err.find("erases 0;") != std::string::npos,
              !row.erases)
        << r.err;
  }

  // Without the option nothing is read before the flash, and the result says nothing of sectors.
  WriteBytes(before, flashed);
  const auto r = Dfu({"--load", "1:0:" + before.string(), "--report"}, {"flash", fw.string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("usb:1-1:0483:DF11: flashed\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Sectors unchanged"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("erases 4;"), std::string::npos) << r.err;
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
  ASSERT_EQ(
      RunProcess({OSKADI_DFU_BIN, "encrypt", "--raw", "--password-stdin", fw.string(), other.string()}, "not ours\n")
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
      {{}, {"erase", "--serial", "A", "--device", "0"}, 2, "--device and --serial exclude each other"},
      {{}, {"flash", "--all", "--serial", "A", f}, 2, "--all and --serial exclude each other"},
      {{}, {"flash", "--leave-address", "0x08000000", f}, 2, "--leave-address goes with --leave"},
      {{}, {"leave", "--address", "0x108000000"}, 2, "--address: not a number: '0x108000000'"},
      {{}, {"erase", "--wait", "soon"}, 2, "unexpected argument 'soon'"},
      {{}, {"erase", "--wait=soon"}, 2, "--wait: not a number of seconds"},
      {{"--device", "read-protected"}, {"unprotect"}, 2, "add --force"},
      {{}, {"unprotect", "--force", "--timeout", "0"}, 2, "--timeout: not a number of seconds: '0'"},
      {{}, {"flash", "--raw-suffix", f}, 2, "--raw-suffix goes with --address"},
      // file
      {{}, {"flash", (path / "absent.dfu").string()}, 3, "no such file"},
      {{}, {"flash", "/dev/zero"}, 3, "/dev/zero: not a regular file"},
      {{}, {"backup", "-"}, 2, "standard output"},
      {{}, {"flash", damaged.string()}, 3, "damaged.dfu: "},
      {{}, {"verify", other.string()}, 3, "other.dfu: wrong password, or not an encrypted DfuSe file"},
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
      {{"--device", "read-protected"}, {"erase"}, 4, "erase failed: "},
      {{"--device", "read-protected"}, {"erase", "--mass"}, 4, "mass erase failed: "},
      {{"--device", "read-protected"}, {"verify", f}, 4, "verify failed: read 0x08000000: device reported errVENDOR in dfuERROR"},
      {{"--device", "serial=A", "--device", "serial=B"}, {"erase", "--serial", "C"}, 4,
       "no DFU device with serial C (present: A, B)"},
      {{"--device", "serial=A", "--device", "serial=A"}, {"erase", "--serial", "A"}, 4,
       "2 DFU devices have serial A; choose one with --device"},
      {{"--devices", "0"}, {"erase", "--wait", "0.3"}, 4, "No DFU device found (waited 0.3 s)."},
      {{"--device", "serial=B"}, {"leave", "--wait=0.3", "--serial", "A"}, 4,
       "no DFU device with serial A (present: B) (waited 0.3 s)"},
      {{}, {"leave", "--address", "0x20000000"}, 4, "leave failed: "},
      {{"--stall", "dnload:2"}, {"leave"}, 4, "leave failed: "},  // refused, not gone
      {{"--unplug-at-block", "3"}, {"backup", (path / "b.dfu").string()}, 4, "backup failed: device gone: "},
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
  // The settings file the tool reads, in the build tree's data folder.
  const fs::path settings = fs::path(OSKADI_DFU_BIN).parent_path() / ".." / "share" / "oskadi-flash" / "oskadi-flash.conf";
  const std::string password_file = ReadWhole(settings);
  const std::pair<std::string, const char*> rows[] = {
      {"/proc/x.dfu", "/proc/x.dfu: cannot be written: Cannot create file"},
      {"/dev/null", "Not a regular file (a character device)"},
      {(path / "fifo.dfu").string(), "Not a regular file (a FIFO)"},
      {settings.string(), "It is the program's settings file, which holds the codec password"},
  };
  for (const auto& [out, says] : rows) {
    SCOPED_TRACE(out);
    const auto r = Dfu({}, {"backup", out});
    EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(says), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.out.find("[B]"), std::string::npos) << r.out;
  }
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  EXPECT_EQ(ReadWhole(settings), password_file);
}

// A plain backup that cannot be written whole fails the backup, with the
// system's reason before the failing call's general words; the output stays
// as it was.
TEST_F(CliDevice, BackupThatCannotBeWrittenWholeFailsAndLeavesTheOutput) {
  const fs::path out = path / "backup.dfu";
  WriteBytes(out, "precious");
  // The device's bytes themselves fit (they go to disk as they are read);
  // the plain file around them does not.
  const auto r = Dfu({}, {"backup", out.string()}, {}, kAlt0Size + 64);
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  EXPECT_NE(r.out.find("Stream write error \""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(std::string(std::strerror(EFBIG)) +
                       "\n[B]STDFUFILES_CloseDFUFile (0x1234600D): File general error\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("backup failed: the file could not be written"), std::string::npos) << r.out;
  EXPECT_EQ(ReadWhole(out), "precious");
  // Where not even the device's bytes fit, the read stops there: a file error too.
  const auto early = Dfu({}, {"backup", out.string()}, {}, 256 * 1024);
  EXPECT_EQ(early.exit_code, 3) << early.out << early.err;
  EXPECT_NE(early.err.find("keeping what was read at 0x08040000: "), std::string::npos) << early.err;
  EXPECT_EQ(ReadWhole(out), "precious");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(path)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"run", "fw.bin", "fw.dfu", "backup.dfu"}));  // nothing beside the output
}

// The firmware is read and decrypted once, whatever the number of devices:
// the file is opened as often for three devices as for one (its kind looked
// at, then its one load).
TEST_F(CliDevice, TheFirmwareIsReadOnceForEveryDevice) {
  int one = 0, three = 0;
  ProcessResult r;
  one = test::OpensDuring(fw, [&] { r = Dfu({"--timing", "zero"}, {"flash", "--verify", fw.string()}); });
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  three = test::OpensDuring(fw, [&] {
    r = Dfu({"--timing", "zero", "--devices", "3"}, {"flash", "--all", "--verify", fw.string()});
  });
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(one, 2);
  EXPECT_EQ(three, one);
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
      "  (usb:\\S+): flash failed: [^\n]*errVENDOR in dfuERROR\n"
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
  ASSERT_NO_FATAL_FAILURE(Pack());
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

// Ctrl-C while an STM32H743 erases past its first MiB (an erase that stays
// busy until cleared): the stop says at once that it waits for the erase,
// clears it as the quirk table says, and the device ends in dfuIDLE.
TEST_F(CliDevice, CtrlCDuringAnEraseThatStaysBusyLeavesTheDeviceIdle) {
  image = RandomBytes(256 * 1024, 5);
  ASSERT_NO_FATAL_FAILURE(Pack("0x08100000"));
  test::RunningProcess run({OSKADI_DFUSIM_BIN, "--timing", "0.5", "--device", "profile=h743", "--report", "--",
                            OSKADI_DFU_BIN, "flash", fw.string()},
                           Env());
  ASSERT_TRUE(run.WaitFor(std::regex("\\[U\\]STDFUPRT_LaunchOperation \\(0x12340000\\): OK"))) << run.Text();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into the first erase
  run.Signal(SIGINT);
  EXPECT_EQ(run.Wait(), 130) << run.Text();
  const std::string& out = run.Text();
  EXPECT_NE(out.find("Stopping: waiting for the device to finish its erase"), std::string::npos) << out;
  EXPECT_EQ(out.find("did not return to dfuIDLE"), std::string::npos) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("device 1 .*state dfuIDLE/OK"))) << out;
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
    EXPECT_NE(r.out.find(c.args[0] + " failed: " + c.says.substr(c.says.find("refused: ") + 9)), std::string::npos) << r.out;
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

// A DfuSe file whose one element claims `size` bytes at 0x08000000, its data
// a hole: no disk beyond its headers, and a valid CRC all the same.
void SparseDfuseFile(const fs::path& p, std::uint64_t size) {
  const auto le32 = [](std::uint64_t v) {
    std::string b(4, '\0');
    for (int i = 0; i < 4; ++i) b[static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
    return b;
  };
  std::string name("Internal Flash");
  name.resize(255, '\0');
  const std::string target = std::string("Target") + '\0' + le32(1) + name + le32(8 + size) + le32(1) +
                             le32(0x08000000) + le32(size);
  const std::string head = std::string("DfuSe\x01") + le32(11 + target.size() + size) + '\x01' + target;
  const std::string suffix("\x00\x22\x11\xDF\x83\x04\x1A\x01UFD\x10", 12);
  const auto update = [](uLong crc, const std::string& b) {
    return crc32(crc, reinterpret_cast<const Bytef*>(b.data()), static_cast<uInt>(b.size()));
  };
  uLong crc = update(crc32(0, nullptr, 0), head);
  const std::string zeros(1 << 20, '\0');
  for (std::uint64_t left = size; left > 0; left -= std::min<std::uint64_t>(left, zeros.size()))
    crc = update(crc, zeros.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()))));
  crc = update(crc, suffix);
  std::ofstream out(p, std::ios::binary);
  out << head;
  out.seekp(static_cast<std::streamoff>(head.size() + size));
  out << suffix << le32(~crc & 0xFFFFFFFF);
}

// A file that claims more than memory is worth is checked as it streams by,
// and refused before its bytes are held: with no device present, on a device
// too small for it, as a raw binary too big for the device.
TEST_F(CliDevice, HugeFilesAreRefusedWithoutBeingHeld) {
  const std::uint64_t huge = std::uint64_t{1152} << 20;  // past kSmallPeakRssKib, even under the sanitizers
  const fs::path dfu = path / "huge.dfu", raw = path / "huge.bin";
  SparseDfuseFile(dfu, huge);
  std::ofstream(raw, std::ios::binary).close();
  fs::resize_file(raw, huge);
  const std::string too_big = "holds " + std::to_string(huge) + " bytes, more than the " + std::to_string(kAlt0Size) +
                              " bytes of the device's memory";
  struct Case {
    std::vector<std::string> sim, args;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"--devices", "0"}, {"flash", dfu.string()}, "No DFU device found."},
      {{}, {"flash", dfu.string()}, too_big},
      {{}, {"flash", "--address", "0x08000000", raw.string()}, too_big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back() + (c.sim.empty() ? "" : " without a device"));
    const auto r = Dfu(c.sim, c.args);
    EXPECT_EQ(r.exit_code, 4) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
    EXPECT_LT(r.peak_rss_kib, test::kSmallPeakRssKib) << "peak resident set of the tool and the simulated device";
  }
}

// A file past what is kept while it is checked, read only once the device
// takes its size: part of its image lying where the device has no memory is
// the device's refusal, named as for a small file, and nothing is written.
TEST_F(CliDevice, ALargeFilesImageOutsideTheMemoryIsRefusedByTheDevice) {
  const fs::path big = path / "big.bin", dfu = path / "big.dfu", mem = path / "mem.bin";
  std::ofstream(big, std::ios::binary).close();
  fs::resize_file(big, std::uint64_t{33} << 20);
  ASSERT_EQ(RunProcess({OSKADI_DFU_BIN, "pack", "--vid", "0x0483", "--pid", "0xDF11", "--version", "0x2200",
                        "--element", "0x08000000=" + big.string(), "--element", "0x30000000=" + fw_bytes.string(),
                        "-o", dfu.string()})
                .exit_code,
            0);
  fs::remove(big);
  const auto r = Dfu({"--layout", "1:0:@Internal Flash /0x08000000/64*001Mg", "--save", "1:0:" + mem.string()},
                     {"flash", dfu.string()});
  EXPECT_EQ(r.exit_code, 4) << r.out << r.err;
  EXPECT_NE(r.err.find("flash failed: 0x30000000 is outside the device's memory: alternate 0 (Internal Flash) is "
                       "writeable at 0x08000000-0x0BFFFFFF"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_EQ(ReadWhole(mem), std::string(std::size_t{64} << 20, '\xFF'));
}

// The serial number picks the device, wherever it sits.
TEST_F(CliDevice, SerialChoosesTheDevice) {
  const fs::path m1 = path / "m1.bin", m2 = path / "m2.bin";
  const auto r = Dfu({"--device", "serial=A1", "--device", "serial=B2", "--save", "1:0:" + m1.string(), "--save",
                      "2:0:" + m2.string()},
                     {"flash", "--serial", "B2", fw.string()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(ReadWhole(m1), std::string(kAlt0Size, '\xFF'));
  EXPECT_EQ(ReadWhole(m2), Flashed());
}

// Leaving DFU mode jumps to where the vector table is: the flashed image's
// lowest address, the address given, or the start of the memory; the device
// then leaves the bus, which is success.
TEST_F(CliDevice, LeaveStartsTheFirmwareAtItsAddress) {
  const fs::path app = path / "app.dfu", mem = path / "mem.bin";
  ASSERT_EQ(RunProcess({OSKADI_DFU_BIN, "pack", "--vid", "0x0483", "--pid", "0xDF11", "--version", "0x2200",
                        "--element", "0x08020000=" + fw_bytes.string(), "--element", "0x08004000=" + fw_bytes.string(),
                        "-o", app.string(), "--encrypt"})
                .exit_code,
            0);
  const struct {
    std::vector<std::string> args;
    const char* result;
    const char* address;
  } cases[] = {
      {{"flash", "--verify", "--leave", app.string()}, "flashed, verified and started its firmware", "0x08004000"},
      {{"flash", "--leave", "--leave-address", "0x08020000", app.string()}, "flashed and started its firmware",
       "0x08020000"},
      {{"leave"}, ": started its firmware (left DFU mode)", "0x08000000"},
      {{"leave", "--address", "0x08010000"}, ": started its firmware (left DFU mode)", "0x08010000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto r = Dfu({"--report", "--save", "1:0:" + mem.string()}, c.args);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(c.result), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(std::string("leaves 1 (last to ") + c.address + ")"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find(std::string("The device left DFU mode to start its firmware at ") + c.address),
              std::string::npos)
        << r.out;
    if (c.args[0] == "flash") {
      // Left only once the flash (and the verify) were done.
      EXPECT_LT(r.out.find("[U]STDFUPRT_LaunchOperation"), r.out.find("[L]LaunchDeviceCommand")) << r.out;
      if (c.args[1] == "--verify") EXPECT_LT(r.out.find("Verify successful!"), r.out.find("[L]")) << r.out;
      EXPECT_EQ(ReadWhole(mem).substr(0x4000, image.size()), image);
    }
  }
}

// Mass erase waits out the device's long poll without polling early (a part
// that stalls an early poll would fail it).
TEST_F(CliDevice, MassEraseErasesTheWholeMemory) {
  const fs::path random = path / "random.bin", mem = path / "mem.bin";
  WriteBytes(random, RandomBytes(kAlt0Size, 6));
  auto r = Dfu({"--timing", "0.05", "--stall-early-poll", "--report", "--load", "1:0:" + random.string(), "--save",
                "1:0:" + mem.string()},
               {"erase", "--mass"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Mass erase successful!"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(": erased (mass erase)\n"), std::string::npos) << r.out;
  EXPECT_TRUE(std::regex_search(r.err, std::regex("poll timeouts 800 ms;.* stalls 0; mass erases 1;"))) << r.err;
  EXPECT_EQ(ReadWhole(mem), std::string(kAlt0Size, '\xFF'));
}

// Read Unprotect erases a protected device, which resets: the tool follows it
// off the bus and back to its port, reads it, and says what it found. Only
// a device seen to read again is a success.
TEST_F(CliDevice, UnprotectSaysWhatTheDeviceShowsAfterwards) {
  const fs::path random = path / "random.bin", mem = path / "mem.bin";
  WriteBytes(random, RandomBytes(65536, 7));
  const std::string gone = "whether its read protection is gone is not known\n";
  const struct {
    const char* what;
    std::vector<std::string> sim;
    int exit;
    std::string log;     // a line of the log
    std::string result;  // the result line, after the path
  } cases[] = {
      {"resets and comes back", {"--device", "read-protected"}, 0, "The device is back: reading it",
       "read protection removed: the device reads again, its memory erased\n"},
      {"resets at real speed", {"--timing", "0.02", "--device", "profile=f405,read-protected"}, 0,
       "Read Unprotect sent: the device left the bus to erase its memory and reset",
       "read protection removed: the device reads again, its memory erased\n"},
      {"stays on the bus", {"--device", "profile=at32f415,read-protected"}, 0,
       "Read Unprotect done: the device says it finished, and stays on the bus",
       "read protection removed: the device reads again, its memory erased\n"},
      {"comes back still protected", {"--device", "read-protected", "--keep-protection"}, 4,
       "The device is back: reading it",
       "unprotect failed: the device is still read-protected (it refuses to be read: errVENDOR)\n"},
      {"never comes back", {"--device", "read-protected", "--gone-after-reset"}, 4,
       "Waiting for the device to come back at usb:1-1:0483:DF11 (at most 1 s)",
       "unprotect: Read Unprotect was sent and the device left the bus, but it did not come back within 1 s; " + gone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> sim = c.sim;
    sim.insert(sim.end(), {"--report", "--load", "1:0:" + random.string(), "--save", "1:0:" + mem.string()});
    const auto r = Dfu(sim, {"unprotect", "--force", "--timeout", "1"});
    EXPECT_EQ(r.exit_code, c.exit) << r.out << r.err;
    EXPECT_NE(r.out.find(c.log), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(":DF11: " + c.result), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("read unprotects 1;"), std::string::npos) << r.err;
    if (c.exit != 0) EXPECT_NE(r.err.find(c.result), std::string::npos) << r.err;
    // What was said is what the memory holds.
    if (c.exit == 0) EXPECT_EQ(ReadWhole(mem).substr(0, 65536), std::string(65536, '\xFF'));
  }
}

// --wait follows the bus until a matching device arrives, then starts.
TEST_F(CliDevice, WaitStartsOnceAMatchingDeviceIsPluggedIn) {
  const fs::path mem = path / "mem.bin";
  const struct {
    std::vector<std::string> args;
  } cases[] = {
      {{"flash", "--wait", fw.string()}},
      {{"flash", "--serial", "LATE", "--wait", "30", fw.string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto r = Dfu({"--plug-after", "700", "--device", "serial=LATE", "--save", "1:0:" + mem.string()}, c.args);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("waiting for a matching DFU device"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find(": flashed\n"), std::string::npos) << r.out;
    EXPECT_EQ(ReadWhole(mem), Flashed());
  }
  // A device already there is taken at once.
  const auto r = Dfu({}, {"erase", "--wait", "30"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.err.find("waiting"), std::string::npos) << r.err;
}

// A failure's result line says why, in the layer's words or the sentence its
// kind calls for, and goes to standard error too; the log keeps the window's
// lines.
TEST_F(CliDevice, AFailureSaysWhyOnItsResultLineAndOnStandardError) {
  const std::string f = fw.string(), out = (path / "b.dfu").string();
  const std::string udev = "permission denied: install the udev rule 70-oskadi-flash.rules (see README, Install)";
  struct Case {
    std::vector<std::string> sim, args;
    int exit;
    std::string result;  // after "usb:1-1:0483:DF11: "
    std::string logged;  // a line of the window's log, "" for none
  };
  const std::vector<Case> cases = {
      {{"--error-at-address", "0x08004000:errERASE"}, {"flash", f}, 4,
       "flash failed: erase 0x08004000: device reported errERASE in dfuERROR", "Target 00: Error Code: DFU error"},
      {{"--error-at-block", "2:errWRITE"}, {"flash", f}, 4,
       "flash failed: write 0x08000800: device reported errWRITE in dfuERROR", "DFU Status: STATUS_errWRITE"},
      {{"--device", "read-protected"}, {"verify", f}, 4,
       "verify failed: read 0x08000000: device reported errVENDOR in dfuERROR", "DFU State: STATE_DFU_ERROR"},
      {{"--claimed", "1"}, {"flash", f}, 4, "flash failed: device busy: in use by another program",
       "Target 00: Error Code: Unexpected error"},
      {{"--claimed", "1"}, {"backup", out}, 4, "backup failed: device busy: in use by another program",
       "Request: Opening device."},
      {{"--deny-open"}, {"erase"}, 4, udev, udev},
      {{"--unplug-at-block", "3"}, {"flash", f}, 4,
       "flash failed: device gone: write 0x08001000: LIBUSB_ERROR_NO_DEVICE (No such device (it may have been "
       "disconnected))",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.sim) + " " + testing::PrintToString(c.args));
    const auto r = Dfu(c.sim, c.args);
    EXPECT_EQ(r.exit_code, c.exit) << r.out << r.err;
    const std::string line = "usb:1-1:0483:DF11: " + c.result + "\n";
    EXPECT_GE(r.out.size(), line.size());
    EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), line.size())), line) << r.out;
    EXPECT_NE(r.err.find("oskadi-dfu " + c.args[0] + ": " + line), std::string::npos) << r.err;
    if (!c.logged.empty()) EXPECT_NE(r.out.find(c.logged + "\n"), std::string::npos) << r.out;
  }
  EXPECT_FALSE(fs::exists(out));
}

// flash and verify find a broken file before they look for a device: with
// none present it is still a file error, and the names printed are escaped.
TEST_F(CliDevice, ABrokenFileIsAFileErrorBeforeAnyDeviceIsOpened) {
  const fs::path damaged = path / "damaged.dfu", other = path / "other.dfu", alt1 = path / "alt1.dfu";
  WriteBytes(damaged, ReadWhole(fw).substr(0, 2000));
  ASSERT_EQ(
      RunProcess({OSKADI_DFU_BIN, "encrypt", "--raw", "--password-stdin", fw.string(), other.string()}, "not ours\n")
          .exit_code,
      0);
  const auto packed = RunProcess({OSKADI_DFU_BIN, "pack", "--vid", "0x0483", "--pid", "0xDF11", "--version", "1",
                                  "--alt", "1", "--element", "0x1FFFC000=" + fw_bytes.string(), "-o",
                                  alt1.string(), "--encrypt"});
  ASSERT_EQ(packed.exit_code, 0) << packed.err;
  const std::string odd = (path / "new\nline\x1b[2J.dfu").string();
  const std::string odd_shown = (path / "new\\nline\\x1b[2J.dfu").string();
  const struct {
    std::string file, says;
  } cases[] = {
      {damaged.string(), damaged.string() + ": "},
      {other.string(), other.string() + ": wrong password, or not an encrypted DfuSe file"},
      {alt1.string(), alt1.string() + ": no image for alternate setting 0"},
      {odd, odd_shown + ": no such file"},
      {path.string(), path.string() + ": not a regular file"},
  };
  for (const auto& c : cases)
    for (const std::string command : {"flash", "verify"})
      for (const std::string devices : {"0", "1"}) {
        SCOPED_TRACE(command + " " + c.file + " with devices: " + devices);
        const auto r = Dfu({"--devices", devices, "--report"}, {command, c.file});
        EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
        EXPECT_NE(r.err.find("oskadi-dfu " + command + ": " + c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("No DFU device found"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");  // no device opened, nothing logged
        EXPECT_EQ((r.out + r.err).find('\x1b'), std::string::npos);
        if (devices == "1") EXPECT_NE(r.err.find("device 1 (/dev/bus/usb/001/002): opens 0"), std::string::npos) << r.err;
      }
}

// Each command's --help names its own options and its own exit statuses, no
// others.
TEST(CliHelp, EachCommandListsOnlyItsOwnOptionsAndExitStatuses) {
  const struct {
    std::string command;
    std::set<std::string> options;
    std::set<int> exits;
  } cases[] = {
      {"encrypt", {"--raw", "--password-stdin"}, {0, 2, 3, 130}},
      {"decrypt", {"--raw", "--password-stdin"}, {0, 2, 3, 130}},
      {"info", {"--password-stdin"}, {0, 2, 3}},
      {"pack",
       {"--vid", "--pid", "--version", "--alt", "--name", "--element", "--input", "--encrypt", "--password-stdin"},
       {0, 2, 3, 130}},
      {"list", {"--verbose"}, {0, 2, 4}},
      {"flash",
       {"--verify", "--skip-unchanged", "--leave", "--leave-address", "--device", "--serial", "--all", "--wait", "--address",
        "--raw-suffix", "--stamp", "--stamp-from", "--stamp-step", "--keep", "--ledger", "--password-stdin"},
       {0, 1, 2, 3, 4, 5, 130}},
      {"verify", {"--device", "--serial", "--wait", "--address", "--raw-suffix", "--password-stdin"}, {0, 2, 3, 4, 5, 130}},
      {"backup", {"--device", "--serial", "--wait", "--password-stdin"}, {0, 2, 3, 4, 130}},
      {"erase", {"--mass", "--device", "--serial", "--wait"}, {0, 2, 4, 130}},
      {"leave", {"--address", "--device", "--serial", "--wait"}, {0, 2, 4, 130}},
      {"unprotect", {"--force", "--timeout", "--device", "--serial", "--wait"}, {0, 2, 4, 130}},
      {"options",
       {"--json", "--set", "--yes", "--force", "--irreversible", "--device", "--serial", "--wait"},
       {0, 2, 4, 130}},
  };
  const std::regex option("--[a-z][a-z-]*"), status("(^|\n)  ([0-9]+) +[^ \n]");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto r = RunProcess({OSKADI_DFU_BIN, c.command, "--help"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.rfind("Usage: oskadi-dfu " + c.command + " ", 0), 0u) << r.out;
    std::set<std::string> options;
    for (std::sregex_iterator i(r.out.begin(), r.out.end(), option), end; i != end; ++i) options.insert(i->str());
    EXPECT_EQ(options, c.options) << r.out;
    const auto at = r.out.find("Exit status");
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string tail = r.out.substr(at);
    std::set<int> exits;
    for (std::sregex_iterator i(tail.begin(), tail.end(), status), end; i != end; ++i) exits.insert(std::stoi((*i)[2]));
    EXPECT_EQ(exits, c.exits) << r.out;
  }
}

}  // namespace
}  // namespace oskadi
