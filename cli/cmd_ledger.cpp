// ledger: what a line asks of its shared record afterwards (the boards of a
// serial or a stamp value, a day's counts), and the counters it hands out.
#include <iostream>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/commands.h"
#include "cli/escape.h"

#if OSKADI_WITH_LEDGER
#include "ledger/ledger.h"
#endif

namespace oskadi::cli {

#if OSKADI_WITH_LEDGER
namespace {

// The columns of --csv: the fields of the station's log, in its order.
const std::vector<std::string> kCsvFields = {"time",          "serial", "path",   "port",    "vid_pid",
                                             "bcd_device",    "firmware", "firmware_size", "firmware_crc",
                                             "stamp",         "result", "message", "seconds"};

// Returns the text unchanged unless it holds a comma, double quote, CR or LF. Otherwise it wraps
// the text in quotes and doubles each inner quote, so a,b becomes "a,b" and x"y becomes "x""y".
std::string CsvField(const std::string& s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string q = "\"";
  for (char c : s) {
    if (c == '"') q += '"';
    q += c;
  }
  return q + "\"";
}

// Joins the quoted fields with commas and ends the record with CRLF, as CSV records usually end.
// An empty vector prints an empty record.
void CsvLine(const std::vector<std::string>& fields) {
  std::string line;
  for (std::size_t i = 0; i < fields.size(); ++i) line += (i ? "," : "") + CsvField(fields[i]);
  std::cout << line << "\r\n";
}

// NAME=FIRST, FIRST decimal or 0x hex, up to 2^64-1.
std::pair<std::string, std::uint64_t> CounterStart(const std::string& text) {
  // Only the first '=' splits the text, so "a=b=c" leaves the number "b=c", which fails below. An
  // empty name ("=5") is refused here.
  const auto eq = text.find('=');
  if (eq == std::string::npos || eq == 0) throw UsageError("--new-counter takes NAME=FIRST, as in serials=1000");
  const std::string number = text.substr(eq + 1);
  try {
    std::size_t used = 0;
    // rfind(prefix, 0) looks only at position 0, so this is a prefix test. "0x1F" is read as hex
    // digits "1F".
    const bool hex = number.rfind("0x", 0) == 0 || number.rfind("0X", 0) == 0;
    // std::stoull would accept a leading minus and wrap it to a huge value, so any sign is refused
    // before parsing.
    if (number.empty() || number[0] == '-' || number[0] == '+') throw std::invalid_argument("sign");
    const unsigned long long v = std::stoull(hex ? number.substr(2) : number, &used, hex ? 16 : 10);
    // used must cover every digit: "12ab" stops after 2 of its 4 characters and is refused.
    if (used != (hex ? number.size() - 2 : number.size())) throw std::invalid_argument("trailing");
    return {text.substr(0, eq), v};
  } catch (const std::exception&) {
    throw UsageError("--new-counter: '" + number + "' is no number from 0 to 18446744073709551615");
  }
}

}  // namespace

// Checks the options, opens the ledger, answers exactly one question and returns. Ledger errors
// become a failure exit, or a usage error when they blame the day or counter name.
int RunLedger(const std::vector<std::string>& argv) {
  const Args args(argv, {"--counts", "--csv", "--pending"},
                  {"--ledger", "--serial", "--stamp", "--day", "--new-counter", "--step"});
  args.Expect(0, "nothing");
  const auto conninfo = args.Value("--ledger");
  if (!conninfo) throw UsageError("--ledger CONNINFO is needed: a libpq connection string or postgresql:// URI");
  int questions = 0;
  // Each of these options counts as a question, and --pending counts too. Two questions, or none,
  // is a usage error.
  for (const char* o : {"--serial", "--stamp", "--day", "--new-counter"}) questions += args.Value(o) ? 1 : 0;
  questions += args.Flag("--pending") ? 1 : 0;
  if (questions != 1)
    throw UsageError("ask one thing: --serial SERIAL, --stamp VALUE, --day YYYY-MM-DD, --new-counter NAME=FIRST or --pending");
  if (args.Flag("--counts") && !args.Value("--day")) throw UsageError("--counts goes with --day");
  if (args.Value("--step") && !args.Value("--new-counter")) throw UsageError("--step goes with --new-counter");
  try {
    // A malformed connection string is reported as a usage error before any connection is tried.
    ledger::CheckConnectionText(*conninfo);
  } catch (const ledger::LedgerError& e) {
    throw UsageError(e.what());
  }
  std::uint64_t step = 1;
  // --step is capped at 0xFFFFFFFF and must be at least 1, so the default step is 1.
  if (auto s = args.Value("--step")) step = ParseNumber(*s, 0xFFFFFFFFu, "--step");
  if (step == 0) throw UsageError("--step: a counter moves on by at least 1");

  try {
    ledger::Ledger book(*conninfo, ledger::DefaultPendingFile());
    if (auto c = args.Value("--new-counter")) {
      const auto [name, first] = CounterStart(*c);
      book.CreateCounter(name, first, step);
      std::cout << "Counter " << name << " starts at " << first << " and moves on by " << step << ".\n";
      return kExitOk;
    }
    if (args.Flag("--pending")) {
      // Opening the ledger wrote what it could; what is left still waits.
      const auto rows = book.Pending();
      for (const auto& r : rows) std::cout << r.line << "\n";
      // The count goes to stderr so that stdout holds only the waiting rows.
      std::cerr << rows.size() << (rows.size() == 1 ? " row waits" : " rows wait") << " on this machine.\n";
      return kExitOk;
    }
    if (args.Flag("--counts")) {
      // Dereferencing is sound here: --counts was refused above unless --day was given.
      const auto counts = book.CountsForDay(*args.Value("--day"));
      if (args.Flag("--csv")) {
        CsvLine({"result", "boards"});
        for (const auto& [result, n] : counts) CsvLine({result, std::to_string(n)});
      } else {
        for (const auto& [result, n] : counts)
          std::cout << "{\"result\":" << JsonString(result) << ",\"boards\":" << n << "}\n";
      }
      return kExitOk;
    }
    // --new-counter and --pending have already returned, so exactly one of serial, stamp or day is
    // set. The key and the value below test them in the same order.
    const auto key = args.Value("--serial") ? ledger::Ledger::Key::kSerial
                     : args.Value("--stamp") ? ledger::Ledger::Key::kStamp
                                             : ledger::Ledger::Key::kDay;
    const std::string value = *(args.Value("--serial") ? args.Value("--serial")
                                : args.Value("--stamp") ? args.Value("--stamp")
                                                        : args.Value("--day"));
    if (args.Flag("--csv")) {
      std::vector<std::string> header{"board_id"};
      // The board_id column comes first, then the station's log fields in their order.
      header.insert(header.end(), kCsvFields.begin(), kCsvFields.end());
      CsvLine(header);
      for (const auto& row : book.Table(key, value, kCsvFields)) CsvLine(row);
    } else {
      for (const auto& row : book.Rows(key, value)) std::cout << row.line << "\n";
    }
    return kExitOk;
  } catch (const ledger::LedgerError& e) {
    if (args.Value("--day") || args.Value("--new-counter")) {
      // A wrong day or counter name is the command line's fault, not the database's.
      const std::string what = e.what();
      // Only messages beginning with these prefixes are turned into usage errors. Every other
      // ledger error prints and exits with failure.
      if (what.rfind("a day is given", 0) == 0 || what.rfind("a counter's", 0) == 0) throw UsageError(what);
    }
    std::cerr << "oskadi-dfu ledger: " << e.what() << "\n";
    return kExitFailure;
  }
}

#else

// Without the ledger, the command keeps its name and arguments but always fails.
int RunLedger(const std::vector<std::string>&) {
  std::cerr << "oskadi-dfu ledger: this build has no ledger (it was built without libpq)\n";
  return kExitFailure;
}

#endif

}  // namespace oskadi::cli
