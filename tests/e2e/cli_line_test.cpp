// A production line's needs, run as a line runs them against simulated
// boards: serial numbers that repeat, a value of each board's own, and
// calibration bytes that survive the flash.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
using test::RunningProcess;
using test::RunProcess;

constexpr std::size_t kStampAt = 0xC000;  // sector 3, which the image does not reach

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Field(const std::string& json, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(json, m, std::regex("\"" + name + "\":\"([^\"]*)\""))) return "<none>";
  return m[1];
}

struct Line : TestDir {
  fs::path run_dir, fw, fifo, log;
  std::string image;

  void SetUp() override {
    TestDir::SetUp();
    run_dir = path / "run";
    fs::create_directories(run_dir);
    fs::permissions(run_dir, fs::perms::owner_all);
    std::mt19937 rng(11);
    image.assign(40000, '\0');  // sectors 0 to 2 of the simulated part, ending at 0x9C40
    for (auto& c : image) c = static_cast<char>(rng());
    std::ofstream(path / "fw.bin", std::ios::binary) << image;
    fw = path / "fw.dfu";
    fifo = path / "control";
    log = path / "line.jsonl";
    const auto r = RunProcess({OSKADI_DFU_BIN, "pack", "--vid", "0x0483", "--pid", "0xDF11", "--version", "0x2200",
                               "--element", "0x08000000=" + (path / "fw.bin").string(), "-o", fw.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  std::map<std::string, std::string> Env() const { return {{"XDG_RUNTIME_DIR", run_dir.string()}}; }

  std::vector<std::string> Argv(std::vector<std::string> sim, std::vector<std::string> tool) const {
    std::vector<std::string> argv{OSKADI_DFUSIM_BIN};
    argv.insert(argv.end(), sim.begin(), sim.end());
    argv.push_back("--");
    argv.push_back(OSKADI_DFU_BIN);
    argv.insert(argv.end(), tool.begin(), tool.end());
    return argv;
  }

  void Control(const std::string& line) const {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string text = line + "\n";
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }

  std::vector<std::string> Json() const { return Lines(ReadAll(log)); }
};

// The GD32VF103's serial is "3CBJ" on every board. A second board with the
// first one's serial and other memory is read back and flashed; the first
// board back again holds the firmware and is left alone. Each gets a line.
TEST_F(Line, ASerialSeenBeforeIsReadBackNotTrusted) {
  RunningProcess run(Argv({"--device", "profile=gd32vf103", "--control", fifo.string()},
                          {"station", "--verify", "--count", "3", "--log", log.string(), fw.string()}),
                     Env());
  ASSERT_TRUE(run.WaitFor(std::regex("\\(serial 3CBJ\\): ok: flashed and verified"))) << run.Text();
  Control("plug profile=gd32vf103");
  ASSERT_TRUE(run.WaitFor(std::regex("\\(serial 3CBJ\\): ok: serial 3CBJ seen before, but the board differs: flashed"))) << run.Text();
  Control("replug 1");
  EXPECT_EQ(run.Wait(), 0) << run.Text();
  const std::string& out = run.Text();
  EXPECT_NE(out.find("Warning: usb:1-2:"), std::string::npos) << out;
  EXPECT_NE(out.find("has the serial number of usb:1-1:"), std::string::npos) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex("\\(serial 3CBJ\\): unchanged: left alone: serial 3CBJ seen before, "
                                                "and the board already holds what the flash would leave")))
      << out;
  EXPECT_NE(out.find("Station: 3 devices handled, 3 ok (1 left unchanged), 0 failed"), std::string::npos) << out;

  const auto json = Json();
  ASSERT_EQ(json.size(), 3u);
  // A board plugged again comes back at its own port, as after a reset.
  const std::vector<std::pair<std::string, std::string>> want{{"ok", "1-1"}, {"ok", "1-2"}, {"unchanged", "1-1"}};
  for (std::size_t i = 0; i < json.size(); ++i) {
    EXPECT_EQ(Field(json[i], "result"), want[i].first) << json[i];
    EXPECT_EQ(Field(json[i], "port"), want[i].second) << json[i];
  }
  EXPECT_NE(Field(json[2], "message").find("left alone"), std::string::npos) << json[2];
}

// --again keeps its meaning: the board back again is flashed whole, unread.
TEST_F(Line, AgainFlashesASerialSeenBeforeWithoutReadingIt) {
  RunningProcess run(Argv({"--control", fifo.string()}, {"station", "--again", "--count", "2", "--log", log.string(), fw.string()}),
                     Env());
  ASSERT_TRUE(run.WaitFor(std::regex("\\): ok: flashed \\("))) << run.Text();
  Control("replug 1");
  EXPECT_EQ(run.Wait(), 0) << run.Text();
  const auto json = Json();
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(Field(json[1], "result"), "ok");
  EXPECT_EQ(Field(json[1], "message"), "flashed");
}

// With a stamp, a board back again is known by the value it holds where the
// stamp goes: one given here to a board of its serial is kept, and no new
// value is used up; another board of that serial gets a value of its own.
TEST_F(Line, ABoardSeenAgainKeepsTheValueItWasGiven) {
  const fs::path counter = path / "counter";
  std::ofstream(counter) << "1\n";
  RunningProcess run(Argv({"--device", "serial=3CBJ", "--control", fifo.string()},
                          {"station", "--count", "3", "--log", log.string(), "--stamp", "0x0800C000:u32le",
                           "--stamp-from", "counter:" + counter.string(), fw.string()}),
                     Env());
  ASSERT_TRUE(run.WaitFor(std::regex("\\(serial 3CBJ\\): ok: flashed \\(stamp 1\\)"))) << run.Text();
  Control("plug serial=3CBJ");
  ASSERT_TRUE(run.WaitFor(std::regex("\\(serial 3CBJ\\): ok: serial 3CBJ seen before, but the board differs: .*\\(stamp 2\\)")))
      << run.Text();
  Control("replug 1");
  EXPECT_EQ(run.Wait(), 0) << run.Text();
  const auto json = Json();
  ASSERT_EQ(json.size(), 3u);
  const std::pair<std::string, std::string> want[] = {{"ok", "1"}, {"ok", "2"}, {"unchanged", "1"}};
  for (std::size_t i = 0; i < json.size(); ++i) {
    EXPECT_EQ(Field(json[i], "result"), want[i].first) << json[i];
    EXPECT_EQ(Field(json[i], "stamp"), want[i].second) << json[i];
  }
  EXPECT_EQ(ReadAll(counter), "3\n");
}

// Each source hands each board a value of its own, written where --stamp
// says, in its format; the JSON line names it.
TEST_F(Line, EachSourceStampsEachBoardWithItsOwnValue) {
  std::ofstream(path / "counter") << "0x00AB\n";
  std::ofstream(path / "macs") << "# this batch\n00:11:22:33:44:55\n001122334456\n001122334457\n";
  struct Case {
    std::string format;
    std::vector<std::string> from;  // --stamp-from and what goes with it
    std::set<std::string> values;   // as the log names them
    std::set<std::string> bytes;    // as the boards hold them
  } cases[] = {
      {"u32le", {"counter:" + (path / "counter").string(), "--stamp-step", "2"}, {"0x00AB", "0x00AD"},
       {std::string("\xAB\x00\x00\x00", 4), std::string("\xAD\x00\x00\x00", 4)}},
      {"bytes:6", {"list:" + (path / "macs").string()}, {"00:11:22:33:44:55", "001122334456"},
       {std::string("\x00\x11\x22\x33\x44\x55", 6), std::string("\x00\x11\x22\x33\x44\x56", 6)}},
      {"text:16", {"command:echo \"SN-$OSKADI_SERIAL\""}, {"SN-3677375A3036", "SN-3677375A3037"},
       {std::string("SN-3677375A3036\0", 16), std::string("SN-3677375A3037\0", 16)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from[0]);
    fs::remove(log);
    const fs::path mem1 = path / "mem1", mem2 = path / "mem2";
    std::vector<std::string> tool{"station", "--count", "2", "--verify", "--log", log.string(),
                                  "--stamp", "0x0800C000:" + c.format};
    tool.push_back("--stamp-from");
    tool.insert(tool.end(), c.from.begin(), c.from.end());
    tool.push_back(fw.string());
    const auto r = RunProcess(Argv({"--devices", "2", "--save", "1:0:" + mem1.string(), "--save", "2:0:" + mem2.string()}, tool),
                              {}, Env());
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    std::set<std::string> values, bytes;
    for (const auto& line : Json()) {
      EXPECT_EQ(Field(line, "result"), "ok") << line;
      values.insert(Field(line, "stamp"));
    }
    EXPECT_EQ(values, c.values);
    for (const auto& mem : {mem1, mem2}) {
      const std::string m = ReadAll(mem);
      ASSERT_GT(m.size(), kStampAt + 16);
      EXPECT_EQ(m.substr(0, image.size()), image);  // the firmware as it was
      bytes.insert(m.substr(kStampAt, (*c.bytes.begin()).size()));
      // The rest of the stamped sector is erased, like any flashed sector.
      EXPECT_EQ(m.substr(kStampAt + 16, 64), std::string(64, '\xFF'));
    }
    EXPECT_EQ(bytes, c.bytes);
  }
  EXPECT_EQ(ReadAll(path / "counter"), "0x00AF\n");
  // The list's record: each value handed out, its board and result.
  const auto used = Lines(ReadAll(path / "macs.used"));
  EXPECT_EQ(used.size(), 4u);  // taken, then ok, for each
  for (const auto& line : used) EXPECT_TRUE(std::regex_search(line, std::regex("\t(taken|ok)\t3677375A303[67]\tusb:"))) << line;
}

// A failed board's value is recorded as failed and never handed out again;
// a source with nothing left stops the station, with a line that says so.
TEST_F(Line, AFailedBoardsValueIsNotReusedAndADrySourceStopsTheStation) {
  const fs::path list = path / "serials";
  std::ofstream(list) << "1001\n1002\n";
  RunningProcess run(Argv({"--device", "serial=BAD1,read-protected", "--control", fifo.string()},
                          {"station", "--log", log.string(), "--stamp", "0x0800C000:u32le", "--stamp-from",
                           "list:" + list.string(), fw.string()}),
                     Env());
  ASSERT_TRUE(run.WaitFor(std::regex("\\(serial BAD1\\): FAILED: .*\\(stamp 1001\\)"))) << run.Text();
  Control("plug");
  ASSERT_TRUE(run.WaitFor(std::regex("\\): ok: flashed \\(stamp 1002\\)"))) << run.Text();
  Control("plug");
  EXPECT_EQ(run.Wait(), 4) << run.Text();  // the first failure's status
  EXPECT_TRUE(std::regex_search(run.Text(), std::regex("The stamp source has no value for usb:1-3:[^ ]*: the list .* "
                                                       "has no value left .*; the station takes no more boards")))
      << run.Text();
  const auto json = Json();
  ASSERT_EQ(json.size(), 3u);
  EXPECT_EQ(Field(json[0], "stamp"), "1001");
  EXPECT_EQ(Field(json[0], "result"), "device-status");
  EXPECT_EQ(Field(json[1], "stamp"), "1002");
  EXPECT_EQ(Field(json[2], "stamp"), "");
  EXPECT_EQ(Field(json[2], "result"), "file");
  const std::string used = ReadAll(list.string() + ".used");
  EXPECT_TRUE(std::regex_search(used, std::regex("(^|\n)1001\tfailed\tBAD1\t"))) << used;
  EXPECT_TRUE(std::regex_search(used, std::regex("\n1002\tok\t"))) << used;
}

// Two stations on one machine share a counter file: every value goes to one
// board only, and the counter ends past all of them.
TEST_F(Line, TwoStationsOnOneCounterNeverShareAValue) {
  const fs::path counter = path / "counter";
  std::ofstream(counter) << "5000\n";
  const fs::path logs[] = {path / "a.jsonl", path / "b.jsonl"};
  std::vector<std::unique_ptr<RunningProcess>> stations;
  for (const auto& l : logs)
    stations.push_back(std::make_unique<RunningProcess>(
        Argv({"--devices", "6"}, {"station", "--count", "6", "--log", l.string(), "--stamp", "0x0800C000:u32le",
                                  "--stamp-from", "counter:" + counter.string(), fw.string()}),
        Env()));
  std::multiset<std::string> values;
  for (std::size_t i = 0; i < stations.size(); ++i) {
    EXPECT_EQ(stations[i]->Wait(), 0) << stations[i]->Text();
    for (const auto& line : Lines(ReadAll(logs[i]))) values.insert(Field(line, "stamp"));
  }
  std::set<std::string> distinct(values.begin(), values.end());
  EXPECT_EQ(values.size(), 12u);
  EXPECT_EQ(distinct.size(), 12u);
  EXPECT_EQ(*distinct.begin(), "5000");
  EXPECT_EQ(*distinct.rbegin(), "5011");
  EXPECT_EQ(ReadAll(counter), "5012\n");
}

// Calibration at 0x08009C80 shares sector 2 with the image's end: the flash
// erases that sector, and the kept bytes come back with the image. A kept
// range the image writes into is refused before any device is opened; a
// board that cannot be read is refused before anything is erased.
TEST_F(Line, KeptBytesSurviveTheErasureOfTheirSector) {
  std::mt19937 rng(3);
  std::string before(1 << 20, '\0');
  for (auto& c : before) c = static_cast<char>(rng());
  const fs::path loaded = path / "before", saved = path / "after";
  std::ofstream(loaded, std::ios::binary) << before;
  const std::string calibration = before.substr(0x9C80, 64);
  struct Case {
    std::string device, keep;
    int status;
    const char* says;
  } cases[] = {
      {"serial=CAL1", "0x08009C80:64", 0, "flashed (1 range kept) and verified"},
      {"serial=CAL1", "0x08009C00:128", 2, "--keep 0x08009C00:128 overlaps the image's bytes at 0x08009C00"},
      {"serial=CAL1,read-protected", "0x08009C80:64", 4, "the kept bytes could not be read, nothing was erased"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep + " " + c.device);
    fs::remove(saved);
    const auto r = RunProcess(Argv({"--device", c.device, "--load", "1:0:" + loaded.string(), "--save",
                                    "1:0:" + saved.string(), "--report"},
                                   {"flash", "--verify", "--keep", c.keep, fw.string()}),
                              {}, Env());
    EXPECT_EQ(r.exit_code, c.status) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
    const std::string after = ReadAll(saved);
    ASSERT_EQ(after.size(), before.size());
    if (c.status == 0) {
      EXPECT_EQ(after.substr(0, image.size()), image);
      EXPECT_EQ(after.substr(0x9C80, 64), calibration);
      // The rest of the erased sector is erased; the sector after it untouched.
      EXPECT_EQ(after.substr(0x9CC0, 0xC000 - 0x9CC0), std::string(0xC000 - 0x9CC0, '\xFF'));
      EXPECT_EQ(after.substr(0xC000), before.substr(0xC000));
    } else {
      EXPECT_EQ(after, before);  // nothing erased
    }
    if (c.status == 2) EXPECT_NE(r.err.find("opens 0"), std::string::npos) << r.err;
  }
}

// flash takes the same: a value stamped into sector 3, which the image does
// not reach, and calibration kept in that same sector, which the stamp makes
// the flash erase. The result line names the value.
TEST_F(Line, FlashStampsAndKeepsInOneSector) {
  std::string before(1 << 20, '\x5A');
  const fs::path loaded = path / "before", saved = path / "after", counter = path / "counter";
  std::ofstream(loaded, std::ios::binary) << before;
  std::ofstream(counter) << "0x10\n";
  const auto r = RunProcess(Argv({"--load", "1:0:" + loaded.string(), "--save", "1:0:" + saved.string()},
                                 {"flash", "--verify", "--stamp", "0x0800C000:u64le", "--stamp-from",
                                  "counter:" + counter.string(), "--keep", "0x0800C100:16", fw.string()}),
                            {}, Env());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find(": flashed (1 range kept) and verified (stamp 0x10)"), std::string::npos) << r.out;
  const std::string after = ReadAll(saved);
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after.substr(kStampAt, 8), std::string("\x10\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(after.substr(kStampAt + 8, 0xF8), std::string(0xF8, '\xFF'));
  EXPECT_EQ(after.substr(kStampAt + 0x100, 16), std::string(16, '\x5A'));
  EXPECT_EQ(after.substr(kStampAt + 0x110, 0x3EF0), std::string(0x3EF0, '\xFF'));
  EXPECT_EQ(after.substr(0x10000), before.substr(0x10000));
  EXPECT_EQ(ReadAll(counter), "0x11\n");
}

}  // namespace
}  // namespace oskadi
