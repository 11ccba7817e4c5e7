// The ledger against a real PostgreSQL server of its own: rows written once
// whatever is retried, nothing lost while the server is away, counters that
// never give one value twice, and the schema's version guarded.
#include "ledger/ledger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "tests/support/pg_cluster.h"
#include "tests/support/run_process.h"
#include "tests/support/test_dir.h"

using oskadi::ledger::BoardRow;
using oskadi::ledger::Ledger;
using oskadi::ledger::LedgerError;
using oskadi::test::PgCluster;

namespace {

// A fixture that shares one PostgreSQL cluster across the suite and gives each test a fresh
// database named after the test. Because it derives from TestDir, `path` is a per-test folder, so
// every ledger's pending file starts out absent.
class LedgerTest : public TestDir {
 protected:
  // Make hands back ownership, which release moves into a raw static that TearDownTestSuite
  // deletes. When no server can be made, the reason goes into skip_, and each test is later
  // skipped in SetUp rather than failed.
  static void SetUpTestSuite() {
    std::string why;
    cluster_ = PgCluster::Make(&why).release();
    if (!cluster_) skip_ = why;
  }
  static void TearDownTestSuite() {
    delete cluster_;
    cluster_ = nullptr;
  }
  // The skip comes before TestDir::SetUp, so a skipped test makes no folder. Start runs before
  // every test, so a test that stopped the server cannot leave the next one without it.
  void SetUp() override {
    if (!cluster_) GTEST_SKIP() << "no PostgreSQL server for the test: " << skip_;
    TestDir::SetUp();
    cluster_->Start();
    // The name is lowercased character by character. For example,
    // "TwoStationsOnOneCounterNeverShareAValue" becomes "twostationsononecounternevershareavalue",
    // and NewDatabase creates a database with that name.
    db_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (auto& c : db_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    cluster_->NewDatabase(db_);
  }
  std::string Conn() const { return cluster_->ConnInfo(db_); }
  // This is where a Ledger keeps rows it could not write. It sits inside the test folder, so no
  // row carries over between tests.
  std::filesystem::path PendingFile() const { return path / "pending.txt"; }

  // Builds a BoardRow whose line is a JSON object. The "stamp" key is left out entirely when stamp
  // is empty. The message holds a comma and escaped quotes, so the tool's CSV output below has to
  // quote the field and double the quotes.
  static BoardRow Row(const std::string& id, const std::string& serial, const std::string& result,
                      const std::string& stamp = "", const std::string& time = "2026-12-13T08:00:00Z") {
    std::string line = "{\"time\":\"" + time + "\",\"serial\":\"" + serial + "\"";
    if (!stamp.empty()) line += ",\"stamp\":\"" + stamp + "\"";
    line += ",\"result\":\"" + result + "\",\"message\":\"a, \\\"quoted\\\" word\"}";
    return {id, line};
  }

  // cluster_ is shared by all tests and owned by the suite, skip_ holds why there is no cluster,
  // and db_ is this test's own database.
  static PgCluster* cluster_;
  static std::string skip_;
  std::string db_;
};
PgCluster* LedgerTest::cluster_ = nullptr;
std::string LedgerTest::skip_;

// Recording the same board id twice leaves one row. Rows answers by serial or by stamp, returning
// the line exactly as it was recorded. CountsForDay and Table answer by day, and a day written in
// another form is rejected.
TEST_F(LedgerTest, ARowIsWrittenOnceHoweverOftenItIsSentAndAnsweredByKey) {
  Ledger book(Conn(), PendingFile());
  EXPECT_TRUE(book.Record(Row("b1", "3CBJ", "ok", "1000")));
  // A repeat of an id already written still reports true. The two rows found below show that it
  // added nothing.
  EXPECT_TRUE(book.Record(Row("b1", "3CBJ", "ok", "1000")));  // a retried write
  EXPECT_TRUE(book.Record(Row("b2", "3CBJ", "verify-difference", "1001", "2026-12-13T09:00:00Z")));
  EXPECT_TRUE(book.Record(Row("b3", "XYZ", "ok", "", "2026-12-14T00:00:01Z")));

  const auto serial = book.Rows(Ledger::Key::kSerial, "3CBJ");
  // There are two rows: b1 once and b2. b3 has another serial.
  ASSERT_EQ(serial.size(), 2u);
  EXPECT_EQ(serial[0].boardId, "b1");
  EXPECT_EQ(serial[0].line, Row("b1", "3CBJ", "ok", "1000").line);  // kept as the station wrote it
  EXPECT_EQ(book.Rows(Ledger::Key::kStamp, "1001").at(0).boardId, "b2");
  const auto counts = book.CountsForDay("2026-12-13");
  // The counts list one entry per result, in result-name order here. b3 falls on another day and
  // is not counted.
  EXPECT_EQ(counts, (std::vector<std::pair<std::string, std::uint64_t>>{{"ok", 1}, {"verify-difference", 1}}));
  // Each table row starts with the board id, followed by the asked columns in the order given. b3
  // was recorded with no stamp, so its stamp column is an empty string.
  EXPECT_EQ(book.Table(Ledger::Key::kDay, "2026-12-14", {"serial", "stamp", "result"}),
            (std::vector<std::vector<std::string>>{{"b3", "XYZ", "", "ok"}}));
  // A day not written as YYYY-MM-DD throws instead of quietly matching nothing.
  EXPECT_THROW(book.CountsForDay("13.12.2026"), LedgerError);
}

TEST_F(LedgerTest, RowsWaitOnDiskWhileTheServerIsAwayAndAreWrittenOnceItIsBack) {
  {
    Ledger book(Conn(), PendingFile());
    EXPECT_TRUE(book.Record(Row("before", "S1", "ok")));
    // With the server stopped under an open ledger, Record returns false. The row is not dropped;
    // it is kept in Pending in the order recorded.
    cluster_->Stop();
    EXPECT_FALSE(book.Record(Row("during-1", "S1", "ok")));
    EXPECT_FALSE(book.Record(Row("during-2", "S2", "device")));
    EXPECT_FALSE(book.Connected());
    ASSERT_EQ(book.Pending().size(), 2u);
    EXPECT_EQ(book.Pending()[1].boardId, "during-2");
    cluster_->Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // past the pause between reconnects
    // Flush writes both pending rows and empties Pending. A second Flush with nothing to write
    // still returns true.
    EXPECT_TRUE(book.Flush());
    EXPECT_TRUE(book.Pending().empty());
    EXPECT_TRUE(book.Flush());
  }
  // A station that died with rows kept: the next one on this machine writes them.
  cluster_->Stop();
  {
    std::string why;
    // Unlike a ledger that loses its server later, constructing one while the server is down
    // throws.
    EXPECT_THROW(Ledger(Conn(), PendingFile()), LedgerError) << "a ledger away at the start is an error";
  }
  cluster_->Start();
  // Opening again with the same pending file succeeds now that the server is back. The query shows
  // each of the three boards stored exactly once.
  Ledger book(Conn(), PendingFile());
  // string_agg joins the ids sorted by board_id. Sql returns the output with a trailing newline.
  EXPECT_EQ(cluster_->Sql("SELECT string_agg(board_id, ',' ORDER BY board_id) FROM oskadi_boards", db_),
            "before,during-1,during-2\n");
}

// A counter made with start 5000 and step 3 hands out distinct values to two threads, each with
// its own Ledger. Making a name twice, taking from an unknown counter, or using a name with a
// space all throw.
TEST_F(LedgerTest, TwoStationsOnOneCounterNeverShareAValue) {
  {
    Ledger book(Conn(), PendingFile());
    book.CreateCounter("serials", 5000, 3);
    EXPECT_THROW(book.CreateCounter("serials", 1, 1), LedgerError);
    EXPECT_THROW(book.TakeValue("no-such", "x"), LedgerError);
    EXPECT_THROW(book.TakeValue("bad name", "x"), LedgerError);
  }
  // Each taken[s] is written only by thread s and read only after join, so the vectors need no
  // lock.
  std::vector<std::uint64_t> taken[2];
  std::vector<std::thread> stations;
  for (int s = 0; s < 2; ++s)
    stations.emplace_back([&, s] {
      // Each station gets its own Ledger and its own pending file, as two separate machines would
      // have.
      Ledger book(Conn(), path / ("pending-" + std::to_string(s) + ".txt"));
      for (int i = 0; i < 100; ++i) {
        const auto id = oskadi::ledger::NewBoardId();
        const auto v = book.TakeValue("serials", id);
        // i % 10 is zero for i = 0, 10, …, 90, so 10 of every 100 values are settled as "device".
        // That gives 20 of 200, as checked below.
        book.SettleValue("serials", v, i % 10 ? "ok" : "device");
        taken[s].push_back(v);
      }
    });
  for (auto& t : stations) t.join();
  std::set<std::uint64_t> all(taken[0].begin(), taken[0].end());
  all.insert(taken[1].begin(), taken[1].end());
  // 200 distinct values from 200 takes means no value was handed out twice.
  ASSERT_EQ(all.size(), 200u);
  EXPECT_EQ(*all.begin(), 5000u);
  // The largest value is 5000 + 3·199 = 5597, the 200th value at step 3.
  EXPECT_EQ(*all.rbegin(), 5000u + 3 * 199);
  // Sql separates the columns with '|': 20 "device" results out of 200 values.
  EXPECT_EQ(cluster_->Sql("SELECT count(*) FILTER (WHERE result = 'device'), count(*) FROM oskadi_counter_values", db_),
            "20|200\n");
}

TEST_F(LedgerTest, ASchemaFromTheFutureAndAPasswordInTheTextAreRefused) {
  { Ledger book(Conn(), PendingFile()); }
  // Inserts a version one past kSchemaVersion, so the next open must refuse the database.
  cluster_->Sql("INSERT INTO oskadi_schema VALUES (" + std::to_string(oskadi::ledger::kSchemaVersion + 1) + ")", db_);
  try {
    Ledger book(Conn(), PendingFile());
    ADD_FAILURE() << "a newer schema was taken";
  } catch (const LedgerError& e) {
    EXPECT_NE(std::string(e.what()).find("newer than this program's"), std::string::npos) << e.what();
  }

  // Three ways of putting a password in the text: a URI query parameter, user:password in the URI,
  // and the keyword form. Each must be refused with a pointer to the password file, and without
  // repeating the secret.
  for (const std::string& text : std::vector<std::string>{cluster_->TcpConnInfo(db_) + "?password=x",
                                 "postgresql://line:x@127.0.0.1/" + db_, "host=127.0.0.1 password=x"}) {
    try {
      oskadi::ledger::CheckConnectionText(text);
      ADD_FAILURE() << "taken: " << text;
    } catch (const LedgerError& e) {
      EXPECT_NE(std::string(e.what()).find("password file"), std::string::npos);
      EXPECT_EQ(std::string(e.what()).find("=x"), std::string::npos) << "the secret is repeated";
    }
  }
}

// Runs the built tool against the ledger over TCP. The password reaches it only through the pgpass
// file that PGPASSFILE names.
TEST_F(LedgerTest, TheToolAnswersFromTheLedgerWithThePasswordFromLibpqsFile) {
  const std::string bin = OSKADI_DFU_BIN;
  {
    Ledger book(Conn(), PendingFile());
    book.Record(Row("b1", "3CBJ", "ok", "1000"));
    book.Record(Row("b2", "3CBJ", "device", "1001"));
  }
  // The tables were made by the test's own connection. The tool connects as role "line", so that
  // role needs the grant first.
  cluster_->Sql("GRANT ALL ON ALL TABLES IN SCHEMA public TO line", db_);
  const auto pgpass = path / "pgpass";
  // Each pgpass line has the form host:port:database:user:password, and '*' matches any port or
  // database.
  WriteWhole(pgpass, "127.0.0.1:*:*:line:" + std::string(PgCluster::kPassword) + "\n");
  // libpq ignores a password file that group or others can read, so the file is restricted to its
  // owner.
  std::filesystem::permissions(pgpass, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Anything the tool keeps under XDG_STATE_HOME lands in the test folder instead of the user's.
  const std::map<std::string, std::string> env = {{"PGPASSFILE", pgpass.string()},
                                                  {"XDG_STATE_HOME", (path / "state").string()}};
  const auto tcp = cluster_->TcpConnInfo(db_);

  auto r = oskadi::test::RunProcess({bin, "ledger", "--ledger", tcp, "--serial", "3CBJ", "--csv"}, "", env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The CSV has a header and then one row per board, each ending in CRLF. Columns the line does
  // not carry are empty, and the message is quoted with its quotes doubled.
  EXPECT_EQ(r.out,
            "board_id,time,serial,path,port,vid_pid,bcd_device,firmware,firmware_size,firmware_crc,stamp,result,"
            "message,seconds\r\n"
            "b1,2026-12-13T08:00:00Z,3CBJ,,,,,,,,1000,ok,\"a, \"\"quoted\"\" word\",\r\n"
            "b2,2026-12-13T08:00:00Z,3CBJ,,,,,,,,1001,device,\"a, \"\"quoted\"\" word\",\r\n");
  r = oskadi::test::RunProcess({bin, "ledger", "--ledger", tcp, "--day", "2026-12-13", "--counts"}, "", env);
  // --counts prints one JSON object per result, in result-name order.
  EXPECT_EQ(r.out, "{\"result\":\"device\",\"boards\":1}\n{\"result\":\"ok\",\"boards\":1}\n") << r.err;
  r = oskadi::test::RunProcess({bin, "ledger", "--ledger", tcp, "--new-counter", "macs=0x0080E1000000"}, "", env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The start value is read from hex: 0x0080E1000000 is 553530687488 in decimal, which is what
  // next_value holds.
  EXPECT_EQ(cluster_->Sql("SELECT next_value FROM oskadi_counters WHERE name = 'macs'", db_), "553530687488\n");

  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    const char* says;
  };
  // Usage errors (a password in the text, two questions at once, a malformed day) exit with 2.
  // Failures at run time (no password file, a counter name already taken) exit with 1.
  const Case cases[] = {
      {{"--serial", "3CBJ"}, {{"PGPASSFILE", "/nonexistent"}, {"XDG_STATE_HOME", (path / "state").string()}}, 1, "cannot reach the ledger"},
      {{"--ledger", tcp + "?password=" + PgCluster::kPassword, "--serial", "x"}, env, 2, "password file"},
      {{"--serial", "x", "--stamp", "y"}, env, 2, "ask one thing"},
      {{"--day", "yesterday"}, env, 2, "YYYY-MM-DD"},
      {{"--new-counter", "macs=1"}, env, 1, "already has a counter"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {bin, "ledger"};
    // "--ledger tcp" is added only when the case does not bring its own --ledger.
    if (std::find(c.args.begin(), c.args.end(), "--ledger") == c.args.end()) argv.insert(argv.end(), {"--ledger", tcp});
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    r = oskadi::test::RunProcess(argv, "", c.env);
    EXPECT_EQ(r.exit_code, c.status) << c.says << ": " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // Checked for every case, including the one that passed the password on the command line.
    EXPECT_EQ(r.err.find(PgCluster::kPassword), std::string::npos) << "the password is shown";
  }
}

}  // namespace
