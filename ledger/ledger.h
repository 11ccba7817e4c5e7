#pragma once
// A production line's shared record in PostgreSQL: one row per board a
// station handled (its JSON log line, keyed by a per-board id so a retried
// write is never a second row), and named counters that hand stamp values to
// stations on any number of machines without ever giving one value twice.
//
// A database that goes away while boards are at work loses nothing: the rows
// wait in a file on this machine (the pending file) and are written when the
// connection comes back, by this station or the next one started here.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace oskadi::ledger {

// Why the ledger cannot be used; the text names the cause without the
// connection's secrets.
class LedgerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The schema this program writes; a database that carries a newer one is refused.
inline constexpr int kSchemaVersion = 1;

struct BoardRow {
  std::string boardId;  // unique per board handled, made by NewBoardId()
  std::string line;     // the board's JSON object, as the station's log has it
};

// A fresh per-board id: 128 random bits in hex.
std::string NewBoardId();

// Throws LedgerError when `conninfo` carries a password: it belongs in libpq's
// password file or environment, where other users' process lists cannot see it.
void CheckConnectionText(const std::string& conninfo);

class Ledger {
 public:
  // Connects, creates or checks the schema and writes what the pending file
  // holds. Throws LedgerError when the database cannot be reached or is of a
  // newer schema: nothing has been touched then.
  Ledger(const std::string& conninfo, std::filesystem::path pendingFile);
  ~Ledger();
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  // Writes the row. When the database is away the row goes to the pending
  // file instead and false is returned; it is written on a later Flush().
  // Throws LedgerError only when the row cannot be kept at all.
  bool Record(const BoardRow& row);

  // Writes the pending rows; true when none is left. Reconnects first if needed.
  bool Flush();
  // The rows kept on this machine that are not in the database yet.
  std::vector<BoardRow> Pending() const;
  // Whether the last exchange with the database succeeded.
  bool Connected() const;

  // Takes the next value of counter `name` for a board and moves the counter
  // on by its step, in one transaction holding the counter's row lock; the
  // value is recorded as taken by `boardId`. Throws LedgerError when the
  // counter does not exist or the database is away: no value is given then.
  std::uint64_t TakeValue(const std::string& name, const std::string& boardId);
  // Records how the board that took `value` ended ("ok", or a failure's kind).
  // A value is never handed out again, whatever its result.
  void SettleValue(const std::string& name, std::uint64_t value, const std::string& result);
  // Makes counter `name` start at `first`, moving on by `step`; refused when it exists.
  void CreateCounter(const std::string& name, std::uint64_t first, std::uint64_t step);

  // What a line asks afterwards: the rows of a serial or a stamp value, or
  // of a day (YYYY-MM-DD, UTC), oldest first.
  enum class Key { kSerial, kStamp, kDay };
  std::vector<BoardRow> Rows(Key key, const std::string& value);
  // The same rows as Rows(), each as the values of `fields` in its JSON
  // object ("" where it has none), after its board id.
  std::vector<std::vector<std::string>> Table(Key key, const std::string& value, const std::vector<std::string>& fields);
  // A day's boards counted by result, by result's name.
  std::vector<std::pair<std::string, std::uint64_t>> CountsForDay(const std::string& day);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The pending file a station uses when none is named: one per user and
// machine, shared (under a lock) by the stations that run there.
std::filesystem::path DefaultPendingFile();

}  // namespace oskadi::ledger
