#pragma once
// The line's shared ledger as flash and station use it (--ledger CONNINFO):
// each handled board's log line becomes a row, and ledger:NAME stamps come
// from its counters. A build without the ledger says so instead.
#include <cstdint>
#include <memory>
#include <string>

#include "cli/args.h"

namespace oskadi::cli {

inline constexpr const char* kLedgerOption = "--ledger";

class TLineLedger {
 public:
  // The ledger --ledger names, or null when none is. A password in the text
  // (or a build without the ledger) is a UsageError; a database that cannot
  // be reached or is refused throws std::runtime_error: before any board.
  static std::shared_ptr<TLineLedger> FromArgs(const Args& args);
  // Whether this build has the ledger at all (the Windows one has not).
  static bool Built();
  // What --ledger and ledger: are told where it has not.
  static constexpr const char* kNotBuilt = "this build has no ledger (it was built without libpq)";
  ~TLineLedger();
  TLineLedger(const TLineLedger&) = delete;
  TLineLedger& operator=(const TLineLedger&) = delete;

  // False when the database is away: the row waits in the pending file.
  // Throws std::runtime_error when the row cannot be kept at all.
  bool Record(const std::string& boardId, const std::string& line);
  // True when no row waits any more.
  bool Flush();
  std::size_t Waiting() const;
  // Whether the last exchange with the database succeeded.
  bool Connected() const;

  // A value of counter `name` nobody got before; throws std::runtime_error.
  std::uint64_t TakeValue(const std::string& name, const std::string& boardId);
  void SettleValue(const std::string& name, std::uint64_t value, const std::string& result);

 private:
  struct Impl;
  explicit TLineLedger(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A fresh id for a handled board, in its log line and its ledger row.
std::string NewBoardId();

// What the end of a run says of rows still waiting on this machine; empty when none does.
std::string WaitingRowsText(std::size_t rows);

}  // namespace oskadi::cli
