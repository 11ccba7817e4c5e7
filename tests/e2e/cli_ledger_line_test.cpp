// Stations and flash writing to a line's shared ledger, a real PostgreSQL
// server of the test's own: a row for every board and a counter value for
// each, nothing lost or written twice while the server is away, and a ledger
// that cannot be used refused before any board is touched.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/pg_cluster.h"
#include "tests/support/run_process.h"
#include "tests/support/test_dir.h"

namespace oskadi {
namespace {

namespace fs = std::filesystem;
using test::PgCluster;
using test::RunningProcess;
using test::RunProcess;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

std::vector<std::string> FileLines(const fs::path& p) {
  std::ifstream in(p);
  return Lines({std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
}

std::string Field(const std::string& json, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(json, m, std::regex("\"" + name + "\":\"([^\"]*)\""))) return "<none>";
  return m[1];
}

class LedgerLine : public TestDir {
 protected:
  static void SetUpTestSuite() {
    std::string why;
    cluster_ = PgCluster::Make(&why).release();
    if (!cluster_) skip_ = why;
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }

  void SetUp() override {
    if (!cluster_) GTEST_SKIP() << "no PostgreSQL server for the test: " << skip_;
    TestDir::SetUp();
    cluster_->Start();
    db_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (auto& c : db_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    cluster_->NewDatabase(db_);
    run_dir = path / "run";
    fs::create_directories(run_dir);
    fs::permissions(run_dir, fs::perms::owner_all);
    std::mt19937 rng(5);
    std::string image(40000, '\0');
    for (auto& c : image) c = static_cast<char>(rng());
    std::ofstream(path / "fw.bin", std::ios::binary) << image;
    fw = path / "fw.dfu";
    fifo = path / "control";
    const auto r = RunProcess({OSKADI_DFU_BIN, "pack", "--vid", "0x0483", "--pid", "0xDF11", "--version", "0x2200",
                               "--element", "0x08000000=" + (path / "fw.bin").string(), "-o", fw.string()});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  std::string Conn() const { return cluster_->ConnInfo(db_); }
  // The pending file goes under XDG_STATE_HOME: one per test, as one per machine.
  std::map<std::string, std::string> Env() const {
    return {{"XDG_RUNTIME_DIR", run_dir.string()}, {"XDG_STATE_HOME", (path / "state").string()}};
  }
  fs::path PendingFile() const { return path / "state/oskadi-flash/ledger-pending.txt"; }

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

  // The ledger's rows, board id first.
  std::vector<std::string> Rows(const std::string& columns) const {
    return Lines(cluster_->Sql("SELECT " + columns + " FROM oskadi_boards ORDER BY board_id", db_));
  }

  static PgCluster* cluster_;
  static std::string skip_;
  std::string db_;
  fs::path run_dir, fw, fifo;
};
PgCluster* LedgerLine::cluster_ = nullptr;
std::string LedgerLine::skip_;

// Two stations take values from one counter of the ledger: no value goes to
// two boards, every board is a row whose id its JSON log line carries, and
// the counter's record holds each value with its board's result.
TEST_F(LedgerLine, TwoStationsShareOneCounterAndEveryBoardIsARow) {
  auto r = RunProcess({OSKADI_DFU_BIN, "ledger", "--ledger", Conn(), "--new-counter", "serials=7000"}, {}, Env());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const fs::path logs[] = {path / "a.jsonl", path / "b.jsonl"};
  std::vector<std::unique_ptr<RunningProcess>> stations;
  for (const auto& l : logs)
    stations.push_back(std::make_unique<RunningProcess>(
        Argv({"--devices", "5"}, {"station", "--count", "5", "--ledger", Conn(), "--log", l.string(), "--stamp",
                                  "0x0800C000:u32le", "--stamp-from", "ledger:serials", fw.string()}),
        Env()));
  std::set<std::string> logged;  // board id and stamp
  std::multiset<std::string> stamps;
  for (std::size_t i = 0; i < stations.size(); ++i) {
    EXPECT_EQ(stations[i]->Wait(), 0) << stations[i]->Text();
    for (const auto& line : FileLines(logs[i])) {
      EXPECT_EQ(Field(line, "result"), "ok") << line;
      EXPECT_TRUE(std::regex_match(Field(line, "board_id"), std::regex("[0-9a-f]{32}"))) << line;
      logged.insert(Field(line, "board_id") + "|" + Field(line, "stamp"));
      stamps.insert(Field(line, "stamp"));
    }
  }
  EXPECT_EQ(stamps.size(), 10u);
  EXPECT_EQ(std::set<std::string>(stamps.begin(), stamps.end()),
            (std::set<std::string>{"7000", "7001", "7002", "7003", "7004", "7005", "7006", "7007", "7008", "7009"}));
  const auto rows = Rows("board_id || '|' || stamp");
  EXPECT_EQ(std::set<std::string>(rows.begin(), rows.end()), logged);
  EXPECT_EQ(rows.size(), 10u);
  EXPECT_EQ(cluster_->Sql("SELECT count(*) FROM oskadi_counter_values WHERE counter = 'serials' AND result = 'ok'", db_),
            "10\n");
  EXPECT_EQ(cluster_->Sql("SELECT next_value FROM oskadi_counters WHERE name = 'serials'", db_), "7010\n");
}

// The server stops while a station works: the board that ends meanwhile
// waits on this machine, no new board is taken, and once the server is back
// the row is written (once) and the station goes on with the board it passed by.
TEST_F(LedgerLine, AStationWaitsOutALedgerThatGoesAwayAndLosesNoRow) {
  const fs::path log = path / "line.jsonl";
  RunningProcess run(Argv({"--control", fifo.string()},
                          {"station", "--count", "3", "--ledger", Conn(), "--log", log.string(), fw.string()}),
                     Env());
  ASSERT_TRUE(run.WaitFor(std::regex("\\): ok: flashed"))) << run.Text();
  // The first board's row follows its event line: stopped before it, the
  // server would leave that board's row waiting instead.
  for (int i = 0; i < 200 && Rows("board_id").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(Rows("board_id").size(), 1u);
  cluster_->Stop();
  Control("plug");
  ASSERT_TRUE(run.WaitFor(std::regex("The ledger cannot be reached: the station takes no new boards"))) << run.Text();
  Control("plug");  // passed by while the ledger is away
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(FileLines(log).size(), 2u) << run.Text();
  EXPECT_EQ(FileLines(PendingFile()).size(), 1u);
  cluster_->Start();
  ASSERT_TRUE(run.WaitFor(std::regex("The ledger answers again"))) << run.Text();
  EXPECT_EQ(run.Wait(), 0) << run.Text();
  const auto json = FileLines(log);
  ASSERT_EQ(json.size(), 3u);
  std::set<std::string> ids;
  for (const auto& line : json) ids.insert(Field(line, "board_id"));
  const auto rows = Rows("board_id");
  EXPECT_EQ(std::set<std::string>(rows.begin(), rows.end()), ids);
  EXPECT_EQ(rows.size(), 3u);
  EXPECT_TRUE(FileLines(PendingFile()).empty());
  EXPECT_EQ(run.Text().find("wait on this machine for the ledger"), std::string::npos) << run.Text();
}

// Flash writes its board's row as a station does, with the counter's value.
TEST_F(LedgerLine, FlashWritesItsBoardsRowWithItsLedgerStamp) {
  auto r = RunProcess({OSKADI_DFU_BIN, "ledger", "--ledger", Conn(), "--new-counter", "macs=0x0080E1000000"}, {}, Env());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = RunProcess(Argv({}, {"flash", "--ledger", Conn(), "--stamp", "0x0800C000:bytes:6", "--stamp-from", "ledger:macs",
                           fw.string()}),
                 {}, Env());
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("(stamp 0x80E1000000)"), std::string::npos) << r.out;
  const auto rows = Rows("result || '|' || stamp || '|' || (line->>'serial')");
  EXPECT_EQ(rows, std::vector<std::string>{"ok|0x80E1000000|3677375A3036"});
  EXPECT_EQ(cluster_->Sql("SELECT result FROM oskadi_counter_values", db_), "ok\n");
}

// A ledger that cannot be used stops flash and station before any device is
// opened: the simulator's report counts no open.
TEST_F(LedgerLine, ALedgerThatCannotBeUsedIsRefusedBeforeAnyBoard) {
  // A database a newer program has set up.
  cluster_->Sql("CREATE TABLE oskadi_schema (version integer NOT NULL); INSERT INTO oskadi_schema VALUES (99)", db_);
  struct Case {
    std::string command, conninfo;
    int status;
    const char* says;
  } cases[] = {
      {"station", "host=" + (path / "nowhere").string() + " dbname=x", 1, "oskadi-dfu station: "},
      {"flash", "host=" + (path / "nowhere").string() + " dbname=x", 1, "oskadi-dfu flash: "},
      {"station", Conn() + " password=" + PgCluster::kPassword, 2, "password file"},
      {"flash", Conn(), 1, "schema version 99"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.says);
    const auto r = RunProcess(Argv({"--report"}, {c.command, "--ledger", c.conninfo, fw.string()}), {}, Env());
    EXPECT_EQ(r.exit_code, c.status) << r.out << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("opens 0"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(PgCluster::kPassword), std::string::npos) << "the password is shown";
  }
  const auto r = RunProcess({OSKADI_DFU_BIN, "station", "--stamp", "0x0800C000:u32le", "--stamp-from", "ledger:x",
                             fw.string()}, {}, Env());
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_NE(r.err.find("needs --ledger CONNINFO"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace oskadi
