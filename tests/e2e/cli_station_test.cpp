// The flashing station, run as a production line runs it: devices present at
// the start and plugged later, one that fails, one that comes back, Ctrl-C.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <regex>
#include <sstream>

#include "tests/support/file_opens.h"
#include "tests/support/run_process.h"
#include "tests/support/test_dir.h"

namespace oskadi {
namespace {

namespace fs = std::filesystem;
using test::RunningProcess;
using test::RunProcess;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct Station : TestDir {
  fs::path run_dir, fw, fifo, log;

  void SetUp() override {
    TestDir::SetUp();
    run_dir = path / "run";
    fs::create_directories(run_dir);
    fs::permissions(run_dir, fs::perms::owner_all);
    const fs::path bin = path / "fw.bin";
    std::mt19937 rng(7);
    std::string image(40000, '\0');
    for (auto& c : image) c = static_cast<char>(rng());
    std::ofstream(bin, std::ios::binary) << image;
    fw = path / "fw.dfu";
    fifo = path / "control";
    log = path / "station.jsonl";
    const auto r = RunProcess({OSKADI_DFU_BIN, "pack", "--vid", "0x0483", "--pid", "0xDF11", "--version", "0x2200",
                               "--element", "0x08000000=" + bin.string(), "-o", fw.string(), "--encrypt"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  std::map<std::string, std::string> Env() const { return {{"XDG_RUNTIME_DIR", run_dir.string()}}; }

  std::vector<std::string> Argv(std::vector<std::string> sim, std::vector<std::string> tool) const {
    std::vector<std::string> argv{OSKADI_DFUSIM_BIN};
    argv.insert(argv.end(), sim.begin(), sim.end());
    argv.insert(argv.end(), {"--", OSKADI_DFU_BIN, "station"});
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
};

// Two boards at the start (one refuses to be written), the good one plugged
// again (read back, found holding the firmware and left alone), a third
// plugged later: each handled device is one event line and one JSON line,
// and the exit status is that of the failure.
TEST_F(Station, FlashesEachArrivalOnceAndLogsEveryDevice) {
  RunningProcess run(Argv({"--device", "serial=GOOD1", "--device", "serial=BAD2,read-protected", "--control",
                           fifo.string(), "--report"},
                          {"--verify", "--count", "4", "--log", log.string(), fw.string()}),
                     Env());
  ASSERT_TRUE(run.WaitFor(std::regex("\\(serial GOOD1\\): ok: flashed and verified"))) << run.Text();
  ASSERT_TRUE(run.WaitFor(std::regex("\\(serial BAD2\\): FAILED: flash failed: "))) << run.Text();
  Control("replug 1");
  ASSERT_TRUE(run.WaitFor(std::regex("\\(serial GOOD1\\): unchanged: left alone"))) << run.Text();
  Control("plug");
  EXPECT_EQ(run.Wait(), 4) << run.Text();
  const std::string& out = run.Text();
  EXPECT_TRUE(std::regex_search(out, std::regex("\\(serial 3677375A3038\\): ok: flashed and verified"))) << out;
  EXPECT_NE(out.find("Station: 4 devices handled, 3 ok (1 left unchanged), 1 failed; CPU "), std::string::npos) << out;
  // Not a terminal: every event line carries its time.
  for (const auto& line : Lines(out))
    if (line.find("): ok: ") != std::string::npos)
      EXPECT_TRUE(std::regex_search(line, std::regex("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ "))) << line;

  std::ifstream in(log);
  std::vector<std::string> json;
  for (std::string line; std::getline(in, line);) json.push_back(line);
  ASSERT_EQ(json.size(), 4u);
  const std::regex fields(
      "\\{\"time\":\"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\",\"board_id\":\"[0-9a-f]{32}\",\"serial\":\"[^\"]+\",\"path\":\"usb:[^\"]+\",\"port\":\"1-\\d+\","
      "\"vid_pid\":\"0483:DF11\",\"bcd_device\":\"2200\",\"firmware\":\"fw.dfu\",\"firmware_size\":\\d+,"
      "\"firmware_crc\":\"0x[0-9A-F]{8}\",\"result\":\"[a-z-]+\",\"message\":\"[^\"]*\",\"seconds\":[0-9.]+\\}");
  std::multimap<std::string, std::string> results;
  for (const auto& line : json) {
    EXPECT_TRUE(std::regex_match(line, fields)) << line;
    std::smatch serial, result;
    std::regex_search(line, serial, std::regex("\"serial\":\"([^\"]+)\""));
    std::regex_search(line, result, std::regex("\"result\":\"([^\"]+)\""));
    results.emplace(serial[1], result[1]);
  }
  EXPECT_EQ(results, (std::multimap<std::string, std::string>{{"GOOD1", "ok"},
                                                              {"GOOD1", "unchanged"},
                                                              {"BAD2", "device-status"},
                                                              {"3677375A3038", "ok"}}));
  EXPECT_NE(json[0].find(std::to_string(fs::file_size(fw))), std::string::npos);
  // The firmware is named by the CRC inside it, as info shows it.
  const auto info = RunProcess({OSKADI_DFU_BIN, "info", fw.string()}, {}, Env());
  std::smatch crc;
  ASSERT_TRUE(std::regex_search(info.out, crc, std::regex("CRC: 0x([0-9A-F]{8})"))) << info.out << info.err;
  EXPECT_NE(json[0].find("\"firmware_crc\":\"0x" + crc[1].str() + "\""), std::string::npos) << json[0];
}

// The file is checked and read once for the whole line, not once per board:
// it is opened as often for three boards as for one.
TEST_F(Station, TheFirmwareIsReadOnceForEveryBoard) {
  const auto opens = [&](const std::string& boards) {
    return test::OpensDuring(fw, [&] {
      RunningProcess run(Argv({"--timing", "zero", "--devices", boards}, {"--count", boards, fw.string()}), Env());
      EXPECT_EQ(run.Wait(), 0) << run.Text();
      EXPECT_NE(run.Text().find("Station: " + boards + " device"), std::string::npos) << run.Text();
    });
  };
  const int one = opens("1");
  EXPECT_GT(one, 0);
  EXPECT_EQ(opens("3"), one);
}

// Ctrl-C: with no device at work the station just ends, as a success; during
// a flash it stops the flash as Abort does and says so.
TEST_F(Station, CtrlCEndsIdleWithSuccessAndStopsAFlashAsAbortDoes) {
  {
    RunningProcess run(Argv({"--devices", "0"}, {fw.string()}), Env());
    ASSERT_TRUE(run.WaitFor(std::regex("Station ready"))) << run.Text();
    run.Signal(SIGINT);
    EXPECT_EQ(run.Wait(), 0) << run.Text();
    EXPECT_NE(run.Text().find("Station: 0 devices handled"), std::string::npos) << run.Text();
  }
  {
    RunningProcess run(Argv({"--timing", "realistic", "--report"}, {"--log", log.string(), fw.string()}), Env());
    ASSERT_TRUE(run.WaitFor(std::regex("flash started"))) << run.Text();
    run.Signal(SIGINT);
    EXPECT_EQ(run.Wait(), 130) << run.Text();
    EXPECT_NE(run.Text().find("FAILED: flash interrupted; stopped as Abort does"), std::string::npos) << run.Text();
    EXPECT_TRUE(std::regex_search(run.Text(), std::regex("device 1 .*state dfuIDLE/OK"))) << run.Text();
    std::ifstream in(log);
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_NE(line.find("\"result\":\"interrupted\""), std::string::npos) << line;
  }
}

// The file is checked once, before any device is touched.
TEST_F(Station, ABrokenFileEndsTheStationBeforeAnyDevice) {
  const fs::path broken = path / "broken.dfu";
  std::ofstream(broken, std::ios::binary) << "not firmware at all, not even encrypted";
  const auto r = RunProcess(Argv({"--report"}, {broken.string()}), {}, Env());
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  EXPECT_NE(r.err.find("oskadi-dfu station: " + broken.string() + ": "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("opens 0"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace oskadi
