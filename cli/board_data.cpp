/*
 * Turns the --stamp, --stamp-from, --stamp-step and --keep options into board data, and hands out
 * one stamp value per board as a patch of encoded bytes. FromArgs checks every pairing of those
 * options, parses the ranges and the stamp, and builds the ledger and the source last. A source is
 * a counter file, a list file with a .used record beside it, a shell command or a ledger counter.
 * TakeFor takes a value from the source and encodes it in the stamp's format. A value that cannot
 * be encoded goes back through Record, which only the list and ledger sources keep.
 */
#include "cli/board_data.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <set>

#include "cli/station_display.h"
#include "platform/file_error.h"
#include "platform/locked_file.h"
#include "platform/read_file.h"
#include "platform/text.h"

namespace oskadi::cli {

using dfuse::AddressRange;
using dfuse::BYTE;

namespace {

constexpr std::size_t kStampMax = 256;         // bytes one stamp may write
constexpr std::size_t kCounterLimit = 256;     // a counter file holds one number
constexpr std::size_t kRecordLimit = 64 << 20;  // a list and its record of used values

std::string Trimmed(const std::string& s) {
  std::size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

bool IsHex(const std::string& s) {
  // Needs a digit after the prefix. "0x" alone counts as decimal in Number and then fails as a
  // number.
  return s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
}

// A decimal or 0x hex number of up to 64 bits.
std::optional<std::uint64_t> Number(const std::string& text) {
  const bool hex = IsHex(text);
  const std::string digits = hex ? text.substr(2) : text;
  // Leading zeros count toward the 16 or 20 digits, so "0x" followed by 17 digits is refused even
  // when its value is small.
  if (digits.empty() || digits.size() > (hex ? 16u : 20u)) return std::nullopt;
  for (const char c : digits)
    if (!(hex ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c))))
      return std::nullopt;
  // Twenty decimal digits can still exceed 18446744073709551615, which stoull reports by throwing.
  try {
    return std::stoull(digits, nullptr, hex ? 16 : 10);
  } catch (const std::exception&) {
    return std::nullopt;  // past 64 bits
  }
}

std::size_t Size(const std::string& text, const std::string& option) {
  const auto n = Number(text);
  // Zero is refused too, so "text:0" and "bytes:300" are both usage errors.
  if (!n || *n == 0 || *n > kStampMax)
    throw UsageError(option + ": the size must be a number from 1 to " + std::to_string(kStampMax));
  return static_cast<std::size_t>(*n);
}

std::string FileOf(const std::string& source, std::size_t prefix) {
  // prefix is the length of the kind and its colon: 8 for "counter:", 5 for "list:".
  const std::string file = source.substr(prefix);
  if (file.empty()) throw UsageError("--stamp-from " + source + ": no file named");
  return file;
}

// A source file that cannot be used is a file error before any device is touched.
void MustOpen(const std::string& file) { platform::LockedFile probe(platform::PathFromUtf8(file), false); }

// A list is only read: it may well be read-only.
std::string ReadList(const std::string& file) {
  const auto bytes = platform::ReadWholeFile(platform::PathFromUtf8(file), kRecordLimit);
  return std::string(bytes.begin(), bytes.end());
}

// counter:FILE - the file holds the next value; each take moves it on by the step.
class TCounterSource final : public TStampSource {
 public:
  TCounterSource(std::string file, std::uint64_t step) : file_(std::move(file)), step_(step) { MustOpen(file_); }

  // The value handed out is the text as read, and the file is moved on before it is returned. With
  // step 1, "0x00FF" is returned and "0x0100" written; "007" is returned and "8" written.
  std::optional<std::string> Take(const std::string&, const std::string&, std::string* why,
                                  const std::string&) override {
    try {
      platform::LockedFile f(platform::PathFromUtf8(file_), false);
      const std::string value = Trimmed(f.Read(kCounterLimit));
      const auto n = Number(value);
      if (!n) {
        *why = "the counter " + file_ + " holds '" + value + "', not a number (decimal or 0x hex)";
        return std::nullopt;
      }
      // Stops before the addition would wrap: with step 10, a counter at 18446744073709551610 is
      // out of values.
      if (*n > UINT64_MAX - step_) {
        *why = "the counter " + file_ + " has run out of values";
        return std::nullopt;
      }
      f.Replace(Next(value, *n + step_) + "\n");
      return value;
    } catch (const platform::FileError& e) {
      *why = e.what();
      return std::nullopt;
    }
  }

 private:
  // In the notation the file had: hex keeps its digits' count.
  static std::string Next(const std::string& was, std::uint64_t next) {
    if (!IsHex(was)) return std::to_string(next);
    char buf[40];
    // The width is the old digit count, so zero padding keeps it, but a value that needs more
    // digits grows: "0xFF" plus 1 gives "0x100". The prefix is copied, keeping 'x' or 'X'.
    std::snprintf(buf, sizeof buf, "%0*llX", static_cast<int>(was.size() - 2), static_cast<unsigned long long>(next));
    return was.substr(0, 2) + buf;
  }

  std::string file_;
  std::uint64_t step_;
};

// list:FILE - one value per line, in order; the values handed out are noted,
// with their boards and results, in FILE.used beside it.
class TListSource final : public TStampSource {
 public:
  // Both files are tried at once: a record that cannot be written would stop the line at its first board.
  explicit TListSource(std::string file) : file_(std::move(file)), used_(file_ + ".used") {
    ReadList(file_);
    platform::LockedFile record(platform::PathFromUtf8(used_), true);
  }

  // Every value already in the record counts as gone, whatever its result, so a value once taken
  // is never handed out again, even one that failed. The first free line is noted as taken before
  // it is returned.
  std::optional<std::string> Take(const std::string& serial, const std::string& path, std::string* why,
                                  const std::string&) override {
    try {
      platform::LockedFile used(platform::PathFromUtf8(used_), true);
      std::set<std::string> gone;
      // The value is the field before the first tab; a line without a tab counts whole.
      for (const std::string& line : Lines(used.Read(kRecordLimit))) gone.insert(line.substr(0, line.find('\t')));
      // Read under the record's lock, which every station takes first.
      for (const std::string& raw : Lines(ReadList(file_))) {
        const std::string value = Trimmed(raw);
        // Blank lines and lines starting with '#' are skipped, after trimming.
        if (value.empty() || value[0] == '#' || gone.count(value)) continue;
        used.Append(Entry(value, "taken", serial, path));
        return value;
      }
      *why = "the list " + file_ + " has no value left (those handed out are in " + used_ + ")";
    } catch (const platform::FileError& e) {
      *why = e.what();
    }
    return std::nullopt;
  }

  void Record(const std::string& value, const std::string& result, const std::string& serial,
              const std::string& path) override {
    try {
      platform::LockedFile used(platform::PathFromUtf8(used_), true);
      // The record's own words: a failure of any kind is "failed" there.
      const bool kept = result == "ok" || result == "unchanged" || result == "refused";
      used.Append(Entry(value, kept ? result : "failed", serial, path));
    } catch (const platform::FileError&) {
      // The value stays noted as taken, which is all that keeps it from another board.
    }
  }

 private:
  // A final line without a newline is kept, and a trailing newline adds no empty line: "a\nb" and
  // "a\nb\n" both give two lines.
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t nl = text.find('\n', at);
      lines.push_back(text.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    return lines;
  }
  static std::string Entry(const std::string& value, const std::string& result, const std::string& serial,
                           const std::string& path) {
    // The fields are the value, the result, the serial or "-" when there is none, the path and the
    // UTC time, separated by tabs.
    return value + "\t" + result + "\t" + (serial.empty() ? "-" : serial) + "\t" + path + "\t" + UtcTimestamp() + "\n";
  }

  std::string file_, used_;
};

// command:CMD - run per board; its standard output is the value.
class TCommandSource final : public TStampSource {
 public:
  explicit TCommandSource(std::string command) : command_(std::move(command)) {}

  std::optional<std::string> Take(const std::string& serial, const std::string& path, std::string* why,
                                  const std::string&) override {
    // The board's serial and path reach the command through the environment variables
    // OSKADI_SERIAL and OSKADI_PATH.
    const auto r = platform::RunShellCommand(command_, {{"OSKADI_SERIAL", serial}, {"OSKADI_PATH", path}}, 4096);
    // A negative status means the command could not be run; a positive one is its exit status.
    // Either way no value is taken.
    if (r.status != 0) {
      *why = "the command '" + command_ + "' " +
             (r.status < 0 ? "could not be run: " + r.error : "failed (exit status " + std::to_string(r.status) + ")");
      return std::nullopt;
    }
    // Surrounding whitespace, including a trailing newline, is dropped; an output with nothing
    // left is an error.
    const std::string value = Trimmed(r.out);
    if (value.empty()) {
      *why = "the command '" + command_ + "' gave no value";
      return std::nullopt;
    }
    return value;
  }

 private:
  std::string command_;
};

// ledger:NAME - the ledger's counter, taken in the database's transaction, so
// that stations on any number of machines never get one value twice.
class TLedgerSource final : public TStampSource {
 public:
  TLedgerSource(std::string name, std::shared_ptr<TLineLedger> ledger, bool hex)
      : name_(std::move(name)), ledger_(std::move(ledger)), hex_(hex) {}

  std::optional<std::string> Take(const std::string&, const std::string&, std::string* why,
                                  const std::string& board) override {
    try {
      const std::uint64_t n = ledger_->TakeValue(name_, board);
      std::string value = std::to_string(n);
      // hex_ is set for bytes stamps, whose encoding reads the value as hex digits: n = 255 gives
      // "0xFF" and the single byte FF, where "255" would give the bytes 02 55.
      if (hex_) {
        char buf[24];
        std::snprintf(buf, sizeof buf, "0x%llX", static_cast<unsigned long long>(n));
        value = buf;
      }
      // Kept so Record can settle the value by its number, since Record receives only the text.
      taken_.emplace(value, n);
      return value;
    } catch (const std::exception& e) {
      *why = e.what();
      return std::nullopt;
    }
  }

  void Record(const std::string& value, const std::string& result, const std::string&, const std::string&) override {
    const auto it = taken_.find(value);
    // Values this source did not hand out are ignored.
    if (it == taken_.end()) return;
    try {
      ledger_->SettleValue(name_, it->second, result);
    } catch (const std::exception&) {
      // The value stays taken, which is all that keeps it from another board.
    }
  }

 private:
  std::string name_;
  std::shared_ptr<TLineLedger> ledger_;
  bool hex_;
  std::map<std::string, std::uint64_t> taken_;
};

}  // namespace

// The counter and command sources keep no record, so they use this empty default.
void TStampSource::Record(const std::string&, const std::string&, const std::string&, const std::string&) {}

TStamp ParseStamp(const std::string& text) {
  // The first colon splits the text, so a format such as "text:16" keeps its own colon.
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) throw UsageError("--stamp takes ADDR:FORMAT, as 0x0800FF00:u32le");
  TStamp stamp;
  stamp.address = ParseNumber(text.substr(0, colon), 0xFFFFFFFF, "--stamp");
  const std::string format = text.substr(colon + 1);
  using Kind = TStampFormat::Kind;
  if (format == "u32le") {
    stamp.format = {Kind::kU32le, 4};
  } else if (format == "u64le") {
    stamp.format = {Kind::kU64le, 8};
  } else if (format.rfind("text:", 0) == 0) {
    // text:N and bytes:N take their size N, from 1 to 256, from after the prefix, e.g. "text:16".
    stamp.format = {Kind::kText, Size(format.substr(5), "--stamp")};
  } else if (format.rfind("bytes:", 0) == 0) {
    stamp.format = {Kind::kBytes, Size(format.substr(6), "--stamp")};
  } else {
    throw UsageError("--stamp: unknown format '" + format + "' (u32le, u64le, text:N, bytes:N)");
  }
  if (stamp.Range().End() > dfuse::kAddressSpace) throw UsageError("--stamp " + text + " runs past 4 GiB");
  return stamp;
}

AddressRange ParseKeep(const std::string& text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) throw UsageError("--keep takes ADDR:LEN, as 0x0800C000:256");
  // Both the address and the length may be up to 0xFFFFFFFF. The End check below refuses ranges
  // that run past the address space.
  const AddressRange r{ParseNumber(text.substr(0, colon), 0xFFFFFFFF, "--keep"),
                       ParseNumber(text.substr(colon + 1), 0xFFFFFFFF, "--keep")};
  if (r.size == 0) throw UsageError("--keep " + text + ": LEN must be above 0");
  if (r.End() > dfuse::kAddressSpace) throw UsageError("--keep " + text + " runs past 4 GiB");
  return r;
}

std::optional<std::vector<BYTE>> EncodeStamp(const TStampFormat& format, const std::string& value, std::string* why) {
  using Kind = TStampFormat::Kind;
  // The output always has the format's size, zero-filled where the value does not reach.
  std::vector<BYTE> out(format.size, 0);
  switch (format.kind) {
    case Kind::kU32le:
    case Kind::kU64le: {
      const auto n = Number(value);
      if (!n || (format.kind == Kind::kU32le && *n > 0xFFFFFFFFull)) {
        *why = "'" + value + "' is not a number that fits " + (format.kind == Kind::kU32le ? "u32le" : "u64le");
        return std::nullopt;
      }
      // Little-endian: byte i holds bits 8i to 8i+7, so 0x12345678 as u32le gives 78 56 34 12.
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<BYTE>(*n >> (8 * i));
      return out;
    }
    case Kind::kText:
      // Only printable ASCII from 0x20 to 0x7E is accepted, copied from the first byte: "AB" as
      // text:4 gives 41 42 00 00.
      if (value.size() > out.size() ||
          !std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) {
        *why = "'" + value + "' is not printable ASCII of at most " + std::to_string(out.size()) + " bytes";
        return std::nullopt;
      }
      std::copy(value.begin(), value.end(), out.begin());
      return out;
    case Kind::kBytes: {
      std::string digits = IsHex(value) ? value.substr(2) : value;
      // ':' and '-' separators are dropped, so "AB:CD" and "AB-CD" both read as ABCD.
      digits.erase(std::remove_if(digits.begin(), digits.end(), [](char c) { return c == ':' || c == '-'; }),
                   digits.end());
      const bool hex = !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
        return std::isxdigit(static_cast<unsigned char>(c)) != 0;
      });
      if (!hex || digits.size() > 2 * out.size()) {
        *why = "'" + value + "' is not hex of at most " + std::to_string(out.size()) + " bytes";
        return std::nullopt;
      }
      // An odd digit count gets a leading zero, and the bytes are right-aligned: "0xABC" as
      // bytes:4 gives 00 00 0A BC.
      if (digits.size() % 2) digits.insert(digits.begin(), '0');
      const std::size_t first = out.size() - digits.size() / 2;
      for (std::size_t i = 0; i < digits.size() / 2; ++i)
        out[first + i] = static_cast<BYTE>(std::stoul(digits.substr(2 * i, 2), nullptr, 16));
      return out;
    }
  }
  return std::nullopt;
}

std::unique_ptr<TStampSource> MakeStampSource(const std::string& source, std::uint64_t step,
                                              std::shared_ptr<TLineLedger> ledger, bool hex) {
  // The step only reaches the counter source; FromArgs refuses --stamp-step with any other.
  if (source.rfind("counter:", 0) == 0) return std::make_unique<TCounterSource>(FileOf(source, 8), step);
  if (source.rfind("list:", 0) == 0) return std::make_unique<TListSource>(FileOf(source, 5));
  if (source.rfind("command:", 0) == 0) {
    if (source.size() == 8) throw UsageError("--stamp-from command: no command given");
    return std::make_unique<TCommandSource>(source.substr(8));
  }
  if (source.rfind("ledger:", 0) == 0) {
    if (source.size() == 7) throw UsageError("--stamp-from ledger: no counter named");
    if (!ledger) throw UsageError("--stamp-from " + source + " needs --ledger CONNINFO, the database of the counter");
    return std::make_unique<TLedgerSource>(source.substr(7), std::move(ledger), hex);
  }
  throw UsageError("--stamp-from takes counter:FILE, list:FILE, command:CMD or ledger:NAME, not '" + source + "'");
}

TBoardData TBoardData::FromArgs(const Args& args) {
  TBoardData data;
  const auto stamp = args.Value(kStampOption);
  const auto from = args.Value(kStampFromOption);
  const auto step = args.Value(kStampStepOption);
  // The two options only work as a pair, and each missing partner is reported by name.
  if (stamp && !from) throw UsageError("--stamp needs --stamp-from SOURCE, where its values come from");
  if (from && !stamp) throw UsageError("--stamp-from goes with --stamp ADDR:FORMAT");
  if (step && (!from || from->rfind("counter:", 0) != 0)) throw UsageError("--stamp-step goes with --stamp-from counter:FILE");
  std::uint64_t n = 1;
  if (step) {
    const auto parsed = Number(*step);
    if (!parsed || *parsed == 0) throw UsageError("--stamp-step: not a number above 0: '" + *step + "'");
    n = *parsed;
  }
  // Each --keep given adds one range, in the order given.
  for (const std::string& keep : args.Values(kKeepOption)) data.keep.push_back(ParseKeep(keep));
  if (stamp) data.stamp = ParseStamp(*stamp);
  // Opened last: every mistake of the command line is said without waiting for the database.
  if (from && from->rfind("ledger:", 0) == 0 && !TLineLedger::Built())
    throw UsageError("--stamp-from " + *from + ": " + TLineLedger::kNotBuilt);
  if (from && from->rfind("ledger:", 0) == 0 && !args.Value(kLedgerOption))
    throw UsageError("--stamp-from " + *from + " needs --ledger CONNINFO, the database of the counter");
  data.ledger = TLineLedger::FromArgs(args);
  // The hex flag is set only for bytes stamps; see TLedgerSource.
  if (stamp)
    data.source = MakeStampSource(*from, n, data.ledger, data.stamp->format.kind == TStampFormat::Kind::kBytes);
  return data;
}

void TBoardData::CheckAgainst(const ops::TFirmware& firmware) const {
  std::vector<AddressRange> written;
  // The stamp's bytes are patched in, so its range is checked along with the image's.
  if (stamp) written.push_back(stamp->Range());
  // The image's addresses as the check found them: a large file's bytes are
  // not read until a device takes them.
  std::span<const AddressRange> image;
  // Only alternate 0 is checked, and only the first target for it. With none, the image span stays
  // empty.
  for (const auto& t : firmware.targets)
    if (t.alternate == 0) {
      image = t.ranges;
      break;
    }
  // Whatever reason KeptOverlap returns becomes the usage error's text.
  if (const auto why = ops::KeptOverlap(keep, image, written)) throw UsageError(*why);
}

std::optional<ops::TPatch> TBoardData::TakeFor(const std::string& serial, const std::string& path, std::string* value,
                                               std::string* why, const std::string& board) const {
  // Without --stamp there is nothing to take, and why is left untouched.
  if (!stamp) return std::nullopt;
  const auto taken = source->Take(serial, path, why, board);
  if (!taken) return std::nullopt;
  *value = *taken;
  const auto bytes = EncodeStamp(stamp->format, *taken, why);
  if (!bytes) {
    *why = "the stamp source gave " + *why;
    // Recorded as refused so a list or ledger notes it. The list source then never hands it out
    // again, and a counter has already moved past it.
    source->Record(*taken, "refused", serial, path);
    return std::nullopt;
  }
  return ops::TPatch{stamp->address, *bytes};
}

}  // namespace oskadi::cli
