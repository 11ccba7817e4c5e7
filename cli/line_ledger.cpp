/*
 * Puts the ledger behind TLineLedger, so the command-line code builds with or without it. With
 * OSKADI_WITH_LEDGER, Impl holds a ledger::Ledger on the given connection text with the default
 * pending file, and each method forwards to it. Without it, FromArgs rejects the ledger option as
 * a usage error, so no instance is ever made, and NewBoardId draws its own random hex.
 */
#include "cli/line_ledger.h"

#include <stdexcept>

#include "platform/system.h"

#if OSKADI_WITH_LEDGER
#include "ledger/ledger.h"
#endif

namespace oskadi::cli {

std::string WaitingRowsText(std::size_t rows) {
  // Zero rows give an empty string; 1 gives "1 row waits …", and 3 give "3 rows wait …".
  if (!rows) return {};
  return std::to_string(rows) + (rows == 1 ? " row waits" : " rows wait") +
         " on this machine for the ledger; they are written when a station or the ledger command reaches it"
         " (see them with: oskadi-dfu ledger --ledger CONNINFO --pending)";
}

#if OSKADI_WITH_LEDGER

struct TLineLedger::Impl {
  ledger::Ledger book;
  Impl(const std::string& conninfo) : book(conninfo, ledger::DefaultPendingFile()) {}
};

TLineLedger::TLineLedger(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TLineLedger::~TLineLedger() = default;

bool TLineLedger::Built() { return true; }

std::shared_ptr<TLineLedger> TLineLedger::FromArgs(const Args& args) {
  const auto conninfo = args.Value(kLedgerOption);
  // Without the option there is no ledger, and null is returned.
  if (!conninfo) return nullptr;
  try {
    // The connection text is checked here, and a ledger error becomes a usage error that names the
    // option.
    ledger::CheckConnectionText(*conninfo);
  } catch (const ledger::LedgerError& e) {
    throw UsageError(std::string(kLedgerOption) + ": " + e.what());
  }
  return std::shared_ptr<TLineLedger>(new TLineLedger(std::make_unique<Impl>(*conninfo)));
}

bool TLineLedger::Record(const std::string& boardId, const std::string& line) {
  // Forwards the board id and the line as one record and returns the ledger's answer.
  return impl_->book.Record({boardId, line});
}
bool TLineLedger::Flush() { return impl_->book.Flush(); }
std::size_t TLineLedger::Waiting() const { return impl_->book.Pending().size(); }
bool TLineLedger::Connected() const { return impl_->book.Connected(); }
std::uint64_t TLineLedger::TakeValue(const std::string& name, const std::string& boardId) {
  return impl_->book.TakeValue(name, boardId);
}
void TLineLedger::SettleValue(const std::string& name, std::uint64_t value, const std::string& result) {
  impl_->book.SettleValue(name, value, result);
}

std::string NewBoardId() { return ledger::NewBoardId(); }

#else

struct TLineLedger::Impl {};

TLineLedger::TLineLedger(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TLineLedger::~TLineLedger() = default;

bool TLineLedger::Built() { return false; }

std::shared_ptr<TLineLedger> TLineLedger::FromArgs(const Args& args) {
  if (args.Value(kLedgerOption)) throw UsageError(std::string(kLedgerOption) + ": " + kNotBuilt);
  return nullptr;
}

// Never made in this build: FromArgs refuses first.
bool TLineLedger::Record(const std::string&, const std::string&) { return false; }
bool TLineLedger::Flush() { return false; }
std::size_t TLineLedger::Waiting() const { return 0; }
bool TLineLedger::Connected() const { return false; }
std::uint64_t TLineLedger::TakeValue(const std::string&, const std::string&) {
  throw std::runtime_error("this build has no ledger");
}
void TLineLedger::SettleValue(const std::string&, std::uint64_t, const std::string&) {}

// The same 128 random bits in hex the ledger's own ids are.
std::string NewBoardId() {
  std::string id = platform::RandomHex(16);
  // An empty result means the system gave no randomness, and it is refused rather than used as an
  // id.
  if (id.empty()) throw std::runtime_error("the system gave no random bytes for a board's id");
  return id;
}

#endif

}  // namespace oskadi::cli
