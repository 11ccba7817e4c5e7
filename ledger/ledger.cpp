/*
 * Keeps a Postgres record of flashed boards and of numbered counters, plus a local file of writes
 * that wait while the database cannot be reached. Ledger forwards to Impl, which owns the libpq
 * connection, reconnects at most once per pause, and runs statements either through Must, where a
 * failure throws LedgerError, or through WritePending, where a lost connection returns false.
 * Board rows and counter settlements become one-line pending records ("R" and "S"). Each is tried
 * at once, appended to the PendingFile if that fails, and replayed in order by Flush. Construction
 * checks the connection text, connects, creates or checks the schema, then drains lines left by
 * earlier runs. Taking a counter value needs a live database; only settling one can wait in the
 * file.
 */
#include "ledger/ledger.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <system_error>

#include "platform/system.h"

namespace oskadi::ledger {
namespace {

using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

// libpq's messages end in a newline and may run over several lines.
std::string Trimmed(const char* text) {
  // Trailing whitespace goes first, then inner newlines become spaces, so "ERROR: x\nDETAIL: y\n"
  // reads "ERROR: x DETAIL: y"; a null text gives an empty string.
  std::string s = text ? text : "";
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  for (auto& c : s)
    if (c == '\n') c = ' ';
  return s;
}

// Counter names travel in the pending file's words and in messages.
void CheckCounterName(const std::string& name) {
  // The allowed set has no space or newline, so a name stays one word of an "S" line; empty names
  // and names over 64 characters are refused before the character scan.
  const bool ok = !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
  });
  if (!ok) throw LedgerError("a counter's name is 1 to 64 letters, digits, '_', '-' or '.': '" + name + "'");
}

void CheckDay(const std::string& day) {
  // Only the shape is checked: ten characters, dashes at positions 4 and 7, and every character a
  // digit or a dash.
  const bool ok = day.size() == 10 && day[4] == '-' && day[7] == '-' &&
                  std::all_of(day.begin(), day.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '-'; });
  if (!ok) throw LedgerError("a day is given as YYYY-MM-DD: '" + day + "'");
}

std::uint64_t ParseU64(const char* text) {
  // from_chars must consume the whole text, so a sign, an empty text, trailing characters or a
  // value of 2^64 or more all throw.
  std::uint64_t v = 0;
  const std::string_view s(text ? text : "");
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) throw LedgerError("the ledger holds a number out of range: " + std::string(s));
  return v;
}

// serial, stamp, result and day are generated from the JSON line, day being the first ten
// characters of its "time", so lookups by those keys use plain indexes; the (counter, value) key
// keeps one value of a counter from being recorded twice.
constexpr const char* kSchema = R"sql(
CREATE TABLE oskadi_boards (
  board_id text PRIMARY KEY,
  line json NOT NULL,
  written_at timestamptz NOT NULL DEFAULT now(),
  serial text GENERATED ALWAYS AS (line->>'serial') STORED,
  stamp text GENERATED ALWAYS AS (line->>'stamp') STORED,
  result text GENERATED ALWAYS AS (line->>'result') STORED,
  day text GENERATED ALWAYS AS (left(line->>'time', 10)) STORED
);
CREATE INDEX oskadi_boards_serial ON oskadi_boards (serial);
CREATE INDEX oskadi_boards_stamp ON oskadi_boards (stamp);
CREATE INDEX oskadi_boards_day ON oskadi_boards (day);
CREATE TABLE oskadi_counters (
  name text PRIMARY KEY,
  next_value numeric(20, 0) NOT NULL CHECK (next_value >= 0),
  step numeric(20, 0) NOT NULL CHECK (step > 0)
);
CREATE TABLE oskadi_counter_values (
  counter text NOT NULL REFERENCES oskadi_counters (name),
  value numeric(20, 0) NOT NULL,
  board_id text NOT NULL,
  result text NOT NULL DEFAULT 'taken',
  taken_at timestamptz NOT NULL DEFAULT now(),
  PRIMARY KEY (counter, value)
);
)sql";

// Bounds connection attempts to one per this pause; between attempts EnsureConnected returns false
// instead of waiting on a host that is away.
constexpr auto kReconnectPause = std::chrono::seconds(2);

// The pending file: one line per write that waits for the database, each
// safe to repeat ("R id json" a board's row, "S name value result" a
// counter value's end). Replaced whole under a lock of its own, so stations
// on one machine share it and a crash leaves the old or the new file.
class PendingFile {
 public:
  explicit PendingFile(std::filesystem::path path) : path_(std::move(path)) {}

  // The whole file is read and rewritten under the lock, so an append costs as much as the file's
  // size and no reader sees half a line.
  void Append(const std::string& line) {
    Locked lock(LockPath());
    auto lines = ReadLines();
    lines.push_back(line);
    Replace(lines);
  }
  std::vector<std::string> Lines() const {
    Locked lock(LockPath());
    return ReadLines();
  }
  // Hands each line to `write` and keeps those it could not write.
  bool Drain(const std::function<bool(const std::string&)>& write) {
    Locked lock(LockPath());
    const auto lines = ReadLines();
    // An empty or missing file counts as drained without being rewritten.
    if (lines.empty()) return true;
    std::vector<std::string> left;
    // Once a write fails, the later lines are kept untried so their order holds: with A, B, C and
    // B failing, A is written and the file keeps B then C.
    for (const auto& l : lines)
      if (!left.empty() || !write(l)) left.push_back(l);  // keep the order once one fails
    Replace(left);
    return left.empty();
  }
  // A check without the lock: only an existing non-empty file may hold lines, and a missing file
  // or any error reads as empty.
  bool MaybeHolds() const {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path_, ec);
    return !ec && size > 0;
  }

 private:
  // Holds an exclusive flock on a separate lock file for its lifetime; flock blocks until another
  // holder lets go, and closing the descriptor releases it.
  struct Locked {
    explicit Locked(const std::filesystem::path& p) {
      fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
        throw LedgerError("cannot lock the ledger's pending file " + p.string() + ": " +
                          std::generic_category().message(errno));
    }
    ~Locked() {
      if (fd >= 0) ::close(fd);
    }
    int fd = -1;
  };
  std::filesystem::path LockPath() const { return path_.string() + ".lock"; }

  // A missing file reads as no lines, and blank lines are dropped.
  std::vector<std::string> ReadLines() const {
    std::vector<std::string> lines;
    std::ifstream in(path_, std::ios::binary);
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) lines.push_back(l);
    return lines;
  }
  void Replace(const std::vector<std::string>& lines) {
    // Written to a sibling ".new" file, synced, then renamed over the old one, so the pending file
    // is swapped in one step.
    const auto temp = path_.string() + ".new";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) Fail(temp);
    std::string text;
    for (const auto& l : lines) text += l + '\n';
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      // A write that returns zero or fails ends the replacement before the rename, so the old file
      // stays in place.
      if (n <= 0) {
        ::close(fd);
        Fail(temp);
      }
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) Fail(temp);
    if (::rename(temp.c_str(), path_.c_str()) != 0) Fail(path_.string());
  }
  // Reports errno of the failed call together with the path it concerned.
  [[noreturn]] static void Fail(const std::string& what) {
    throw LedgerError("cannot write the ledger's pending file " + what + ": " + std::generic_category().message(errno));
  }

  std::filesystem::path path_;
};

}  // namespace

// An empty text from the random source is taken to mean it gave no bytes, and throws instead of
// returning an empty id.
std::string NewBoardId() {
  std::string id = platform::RandomHex(16);
  if (id.empty()) throw LedgerError("the system gave no random bytes for a board's id");
  return id;
}

void CheckConnectionText(const std::string& conninfo) {
  char* error = nullptr;
  // libpq's parser checks the text without connecting; on failure it may leave its message in
  // `error`, which is trimmed and then freed.
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  if (!options) {
    const std::string why = error ? Trimmed(error) : "out of memory";
    PQfreemem(error);
    throw LedgerError("the ledger's connection text is not valid: " + why);
  }
  bool password = false;
  // Only a password keyword with a non-empty value is refused; an empty one passes.
  for (auto* o = options; o->keyword; ++o)
    if (std::string_view(o->keyword) == "password" && o->val && *o->val) password = true;
  PQconninfoFree(options);
  if (password)
    throw LedgerError(
        "the ledger's connection text carries a password; put it in libpq's password file "
        "(~/.pgpass, or PGPASSFILE) or in PGPASSWORD instead, where other users cannot see it");
}

std::filesystem::path DefaultPendingFile() {
  std::filesystem::path dir;
  // XDG_STATE_HOME wins when set and non-empty, otherwise HOME/.local/state is used; the
  // oskadi-flash folder under it is made if needed and limited to its owner.
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && *state) dir = state;
  else if (const char* home = std::getenv("HOME"); home && *home) dir = std::filesystem::path(home) / ".local/state";
  else throw LedgerError("no folder for the ledger's pending file: neither XDG_STATE_HOME nor HOME is set");
  dir /= "oskadi-flash";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw LedgerError("cannot make the folder " + dir.string() + ": " + ec.message());
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  return dir / "ledger-pending.txt";
}

// Owns the connection and the pending file; `connected` holds the result of the last Connect or
// Lost, not a live check.
struct Ledger::Impl {
  std::string conninfo;
  PGconn* conn = nullptr;
  PendingFile pending;
  // Zero until the first Connect, and EnsureConnected allows an attempt at once while it is zero.
  std::chrono::steady_clock::time_point lastAttempt{};
  bool connected = false;

  Impl(std::string c, std::filesystem::path p) : conninfo(std::move(c)), pending(std::move(p)) {}
  ~Impl() {
    if (conn) PQfinish(conn);
  }

  // A bounded wait for a host that does not answer, unless the text sets its own.
  void Connect() {
    // A previous connection is closed first, so each reconnect replaces `conn` without leaving the
    // old one open.
    if (conn) PQfinish(conn);
    // With expand_dbname set, libpq reads the dbname value as the whole connection text, and
    // settings in it override the two earlier keys, which thus act only as defaults.
    const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const char* values[] = {"10", "oskadi-dfu", conninfo.c_str(), nullptr};
    conn = PQconnectdbParams(keys, values, 1);
    lastAttempt = std::chrono::steady_clock::now();
    connected = conn && PQstatus(conn) == CONNECTION_OK;
    // The server's notices (a table that exists already) are no news to the
    // operator, and a station's output is for its boards.
    if (conn) PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  }
  std::string ConnectionError() const {
    return conn ? Trimmed(PQerrorMessage(conn)) : std::string("out of memory");
  }
  // Whether a statement's failure came from a lost connection rather than the SQL.
  bool Lost() {
    // Only a null or CONNECTION_BAD handle clears the flag; a statement refused on a healthy
    // connection leaves it set, and the caller treats that failure as the SQL's.
    if (!conn || PQstatus(conn) == CONNECTION_BAD) connected = false;
    return !connected;
  }
  bool EnsureConnected() {
    // Example: an attempt fails at t; a call at t+1s returns false without trying, and a call at
    // t+2s connects again.
    if (connected && PQstatus(conn) == CONNECTION_OK) return true;
    if (std::chrono::steady_clock::now() - lastAttempt < kReconnectPause && lastAttempt.time_since_epoch().count())
      return false;
    Connect();
    return connected;
  }

  // Parameters are sent as text, and their pointers come from `params`, which outlives the call.
  Result Exec(const std::string& sql, const std::vector<std::string>& params = {}) {
    // Without parameters a text may hold several statements (the schema).
    if (params.empty()) return Result(PQexec(conn, sql.c_str()), &PQclear);
    std::vector<const char*> values;
    for (const auto& p : params) values.push_back(p.c_str());
    return Result(PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                               nullptr, 0),
                  &PQclear);
  }
  static bool Good(const Result& r) {
    const auto s = PQresultStatus(r.get());
    return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
  }
  // Runs a statement whose failure is an error to report.
  Result Must(const std::string& sql, const std::vector<std::string>& params = {}) {
    // While the flag says connected, no reconnect is tried first; a dead connection shows up as a
    // failed statement, and Lost then clears the flag for the next call.
    if (!connected && !EnsureConnected()) throw LedgerError("the ledger is not reachable: " + ConnectionError());
    auto r = Exec(sql, params);
    if (!Good(r)) {
      const std::string why = Trimmed(PQresultErrorMessage(r.get()));
      // Marks the connection lost if that caused the failure; the message falls back to the
      // connection's own when the result carries none.
      Lost();
      throw LedgerError("the ledger refused a request: " + (why.empty() ? ConnectionError() : why));
    }
    return r;
  }
  void Rollback() {
    // The result is dropped: after a failure only leaving the transaction matters, and without a
    // connection there is none to end.
    if (connected) Exec("ROLLBACK");
  }

  void PrepareSchema() {
    Must("BEGIN");
    try {
      // One creator at a time: stations started together all see one schema.
      Must("SELECT pg_advisory_xact_lock(7418001)");
      Must("CREATE TABLE IF NOT EXISTS oskadi_schema (version integer NOT NULL)");
      // A NULL maximum means an empty version table, a database set up now; a version at or below
      // this program's own is used as it is.
      auto r = Must("SELECT max(version) FROM oskadi_schema");
      if (PQgetisnull(r.get(), 0, 0)) {
        Must(kSchema);
        Must("INSERT INTO oskadi_schema (version) VALUES ($1)", {std::to_string(kSchemaVersion)});
      } else if (const int v = std::atoi(PQgetvalue(r.get(), 0, 0)); v > kSchemaVersion) {
        throw LedgerError("the ledger's database is of schema version " + std::to_string(v) +
                          ", newer than this program's " + std::to_string(kSchemaVersion) +
                          "; use a newer oskadi-dfu with it");
      }
      // The advisory lock is held by the transaction, so COMMIT or the rollback below releases it.
      Must("COMMIT");
    } catch (...) {
      Rollback();
      throw;
    }
  }

  // One pending line written; false when the database is away (kept then).
  bool WritePending(const std::string& line) {
    // EnsureConnected returns false during the reconnect pause too; the caller then keeps the
    // line.
    if (!EnsureConnected()) return false;
    Result r(nullptr, &PQclear);
    if (line.rfind("R ", 0) == 0) {
      // The id runs from index 2 to the next space and the JSON is the rest, so "R ab {...}" gives
      // id "ab"; a line with no second space is dropped as damaged.
      const auto space = line.find(' ', 2);
      if (space == std::string::npos) return true;  // damaged: nothing to write
      // The board's id is the key and a conflict is ignored, so writing the same line again
      // changes nothing.
      r = Exec("INSERT INTO oskadi_boards (board_id, line) VALUES ($1, $2::json) ON CONFLICT (board_id) DO NOTHING",
               {line.substr(2, space - 2), line.substr(space + 1)});
    } else if (line.rfind("S ", 0) == 0) {
      std::istringstream words(line.substr(2));
      std::string name, value, result;
      // A line that does not split into three words returns true, so Drain drops it instead of
      // keeping it for good.
      if (!(words >> name >> value >> result)) return true;
      // Setting the same result again changes nothing, and an UPDATE that matches no row still
      // counts as written.
      r = Exec("UPDATE oskadi_counter_values SET result = $3 WHERE counter = $1 AND value = $2",
               {name, value, result});
    } else {
      return true;
    }
    if (Good(r)) return true;
    if (Lost()) return false;
    // The database answered and refused the row (say, a line that is not
    // JSON): retrying cannot help, and it must not block the rows after it.
    throw LedgerError("the ledger refused a kept row: " + Trimmed(PQresultErrorMessage(r.get())));
  }
};

// The connection text is checked before any connection is made; then comes the schema, and last a
// Flush of lines kept by earlier runs, whose result is not reported.
Ledger::Ledger(const std::string& conninfo, std::filesystem::path pendingFile)
    : impl_(std::make_unique<Impl>(conninfo, std::move(pendingFile))) {
  CheckConnectionText(conninfo);
  impl_->Connect();
  if (!impl_->connected) throw LedgerError("cannot reach the ledger: " + impl_->ConnectionError());
  impl_->PrepareSchema();
  Flush();
}

Ledger::~Ledger() = default;

// An id with a space or a line with a newline would break the one-line format of the pending file.
bool Ledger::Record(const BoardRow& row) {
  if (row.boardId.empty() || row.boardId.find_first_of(" \n") != std::string::npos ||
      row.line.find('\n') != std::string::npos)
    throw LedgerError("a board's row must be one line with an id of one word");
  const std::string line = "R " + row.boardId + " " + row.line;
  // A direct write first; on success any older kept lines are flushed after it, and on failure the
  // line joins the file and false tells the caller it waits.
  if (impl_->WritePending(line)) {
    if (impl_->pending.MaybeHolds()) Flush();
    return true;
  }
  impl_->pending.Append(line);
  return false;
}

bool Ledger::Flush() {
  // MaybeHolds spares the file lock when nothing is kept; the result is true only when every kept
  // line was written.
  if (!impl_->pending.MaybeHolds()) return true;
  return impl_->pending.Drain([this](const std::string& l) { return impl_->WritePending(l); });
}

std::vector<BoardRow> Ledger::Pending() const {
  std::vector<BoardRow> rows;
  for (const auto& l : impl_->pending.Lines()) {
    // Only board lines are returned; counter settlements ("S") are skipped.
    if (l.rfind("R ", 0) != 0) continue;
    const auto space = l.find(' ', 2);
    if (space != std::string::npos) rows.push_back({l.substr(2, space - 2), l.substr(space + 1)});
  }
  return rows;
}

// The cached flag, which can stay true until a statement fails on a dropped connection.
bool Ledger::Connected() const { return impl_->connected; }

std::uint64_t Ledger::TakeValue(const std::string& name, const std::string& boardId) {
  CheckCounterName(name);
  auto& d = *impl_;
  d.Must("BEGIN");
  try {
    // FOR UPDATE locks the counter's row until COMMIT, so stations taking from one counter at the
    // same time each get a different value. Example: next_value 100 with step 5 hands out 100 and
    // leaves 105.
    auto r = d.Must("SELECT next_value FROM oskadi_counters WHERE name = $1 FOR UPDATE", {name});
    if (PQntuples(r.get()) == 0)
      throw LedgerError("the ledger has no counter '" + name + "'; make it with: oskadi-dfu ledger --new-counter " +
                        name + "=FIRST");
    // The text is kept so the value row gets exactly what the database holds; a ParseU64 throw
    // ends in the rollback below, leaving the counter as it was.
    const std::string text = PQgetvalue(r.get(), 0, 0);
    const std::uint64_t value = ParseU64(text.c_str());  // a counter past 2^64-1 has run dry
    d.Must("UPDATE oskadi_counters SET next_value = next_value + step WHERE name = $1", {name});
    // The row records the board with result 'taken' by default, which SettleValue later replaces.
    d.Must("INSERT INTO oskadi_counter_values (counter, value, board_id) VALUES ($1, $2, $3)",
           {name, text, boardId});
    d.Must("COMMIT");
    return value;
  } catch (...) {
    // Any failure, the missing counter included, rolls the transaction back, so no value is
    // consumed.
    d.Rollback();
    throw;
  }
}

void Ledger::SettleValue(const std::string& name, std::uint64_t value, const std::string& result) {
  CheckCounterName(name);
  if (result.empty() || result.find_first_of(" \n") != std::string::npos)
    throw LedgerError("a result is one word: '" + result + "'");
  // The value's decimal text is compared with the numeric column in the UPDATE; a line that cannot
  // be written now waits in the pending file, and the caller is not told.
  const std::string line = "S " + name + " " + std::to_string(value) + " " + result;
  if (!impl_->WritePending(line)) impl_->pending.Append(line);
}

void Ledger::CreateCounter(const std::string& name, std::uint64_t first, std::uint64_t step) {
  CheckCounterName(name);
  if (step == 0) throw LedgerError("a counter's step is at least 1");
  auto r = impl_->Must(
      "INSERT INTO oskadi_counters (name, next_value, step) VALUES ($1, $2, $3) ON CONFLICT (name) DO NOTHING",
      {name, std::to_string(first), std::to_string(step)});
  // PQcmdTuples gives "1" when the row was inserted and "0" when the name already existed and the
  // conflict was ignored.
  if (std::string_view(PQcmdTuples(r.get())) != "1")
    throw LedgerError("the ledger already has a counter '" + name + "'");
}

std::vector<BoardRow> Ledger::Rows(Key key, const std::string& value) {
  // The column name comes from this fixed choice, never from the caller, so only `value` travels
  // as a parameter; any key other than serial and stamp means day.
  const char* column = key == Key::kSerial ? "serial" : key == Key::kStamp ? "stamp" : "day";
  if (key == Key::kDay) CheckDay(value);
  // Ordered by the line's time text, then write time and id, so equal times still list in a fixed
  // order.
  auto r = impl_->Must(std::string("SELECT board_id, line FROM oskadi_boards WHERE ") + column +
                       " = $1 ORDER BY line->>'time', written_at, board_id",
                       {value});
  std::vector<BoardRow> rows;
  for (int i = 0; i < PQntuples(r.get()); ++i) rows.push_back({PQgetvalue(r.get(), i, 0), PQgetvalue(r.get(), i, 1)});
  return rows;
}

std::vector<std::vector<std::string>> Ledger::Table(Key key, const std::string& value,
                                                   const std::vector<std::string>& fields) {
  const char* column = key == Key::kSerial ? "serial" : key == Key::kStamp ? "stamp" : "day";
  if (key == Key::kDay) CheckDay(value);
  std::string sql = "SELECT board_id";
  std::vector<std::string> params{value};
  // Field names also go as parameters, numbered from $2: fields {"serial", "result"} give
  // coalesce(line->>($2::text), '') and the same with $3, and a field missing from a line reads as
  // an empty string. Each row holds the id and then one column per field.
  for (const auto& f : fields) {
    params.push_back(f);
    sql += ", coalesce(line->>($" + std::to_string(params.size()) + "::text), '')";
  }
  sql += std::string(" FROM oskadi_boards WHERE ") + column + " = $1 ORDER BY line->>'time', written_at, board_id";
  auto r = impl_->Must(sql, params);
  std::vector<std::vector<std::string>> table;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    std::vector<std::string> row;
    for (int c = 0; c < PQnfields(r.get()); ++c) row.emplace_back(PQgetvalue(r.get(), i, c));
    table.push_back(std::move(row));
  }
  return table;
}

std::vector<std::pair<std::string, std::uint64_t>> Ledger::CountsForDay(const std::string& day) {
  CheckDay(day);
  // Boards without a result are counted under an empty string; counts come back as text and go
  // through ParseU64.
  auto r = impl_->Must(
      "SELECT coalesce(result, ''), count(*) FROM oskadi_boards WHERE day = $1 GROUP BY 1 ORDER BY 1", {day});
  std::vector<std::pair<std::string, std::uint64_t>> counts;
  for (int i = 0; i < PQntuples(r.get()); ++i)
    counts.emplace_back(PQgetvalue(r.get(), i, 0), ParseU64(PQgetvalue(r.get(), i, 1)));
  return counts;
}

}  // namespace oskadi::ledger
