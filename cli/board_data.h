#pragma once
// What each board of a line gets of its own: a value stamped into its image
// (--stamp ADDR:FORMAT with --stamp-from SOURCE) and bytes of its memory
// kept across the flash (--keep ADDR:LEN). The values come from a counter
// file, a list, a command or a counter of the line's ledger, each handed to
// one board only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/line_ledger.h"
#include "dfuse/address_range.h"
#include "dfuse/types.h"
#include "ops/board_image.h"
#include "ops/firmware.h"

namespace oskadi::cli {

// The options flash and station take for them.
inline constexpr const char* kStampOption = "--stamp";
inline constexpr const char* kStampFromOption = "--stamp-from";
inline constexpr const char* kStampStepOption = "--stamp-step";
inline constexpr const char* kKeepOption = "--keep";

struct TStampFormat {
  enum class Kind { kU32le, kU64le, kText, kBytes };
  Kind kind = Kind::kU32le;
  std::size_t size = 4;  // bytes written
};

struct TStamp {
  dfuse::DWORD address = 0;
  TStampFormat format;
  dfuse::AddressRange Range() const { return {address, format.size}; }
};

// "ADDR:FORMAT"; a UsageError when malformed.
TStamp ParseStamp(const std::string& text);
// "ADDR:LEN", LEN above 0 and the range inside 4 GiB; a UsageError otherwise.
dfuse::AddressRange ParseKeep(const std::string& text);

// The bytes a value stands for in `format`, or why it cannot be written so.
// u32le/u64le: a number, decimal or 0x hex. text:N: printable ASCII, at most
// N bytes, zero-padded. bytes:N: hex digits (":" or "-" between bytes, a 0x
// in front allowed), at most N bytes, zero-filled in front (big-endian, as a
// MAC address is written).
std::optional<std::vector<dfuse::BYTE>> EncodeStamp(const TStampFormat& format, const std::string& value,
                                                    std::string* why);

// Where the values come from. Take() hands out the next value, never one
// handed out before; Record() notes what became of a board that got one.
class TStampSource {
 public:
  virtual ~TStampSource() = default;
  // The value for the board, or none with `why` set: the source has run dry
  // or cannot be used, and no further board can get one.
  // `board` is the board's id, as its log line carries it.
  virtual std::optional<std::string> Take(const std::string& serial, const std::string& path, std::string* why,
                                          const std::string& board = {}) = 0;
  // `result` is the board's result as its log line has it: "ok", "unchanged",
  // "refused" (the format could not take the value) or a failure's kind.
  virtual void Record(const std::string& value, const std::string& result, const std::string& serial,
                      const std::string& path);
};

// "counter:FILE", "list:FILE", "command:CMD" or "ledger:NAME" (with the
// ledger given; `hex` hands its numbers out as 0x hex, for bytes:N); a
// UsageError when it is none of them, a platform::FileError when the file
// cannot be opened.
std::unique_ptr<TStampSource> MakeStampSource(const std::string& source, std::uint64_t step,
                                              std::shared_ptr<TLineLedger> ledger = nullptr, bool hex = false);

// The command line's board data, checked against each other; nothing when
// none was given.
struct TBoardData {
  std::optional<TStamp> stamp;
  std::unique_ptr<TStampSource> source;
  std::vector<dfuse::AddressRange> keep;
  std::shared_ptr<TLineLedger> ledger;  // --ledger: every board's log line a row

  static TBoardData FromArgs(const Args& args);
  // A kept range the image or the stamp writes into: a UsageError.
  void CheckAgainst(const ops::TFirmware& firmware) const;
  // The board's value as bytes at the stamp's address; none with `why` set
  // when the source gave none or gave one the format cannot take.
  std::optional<ops::TPatch> TakeFor(const std::string& serial, const std::string& path, std::string* value,
                                     std::string* why, const std::string& board = {}) const;
};

}  // namespace oskadi::cli
