#pragma once
// What the layer knows of particular bootloaders, as data: which family a
// device's identity names, and the workarounds some of them need, each with a
// one-line reason. The operations and the waiter consult these tables; no
// device test is spread through the code.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dfuse/types.h"

namespace oskadi::dfuse::usb {

struct DeviceRecord;

// What identifies a part: its USB identity and the memory-layout strings of
// its alternate settings, as it sends them.
struct DeviceIdentity {
  WORD vid = 0;
  WORD pid = 0;
  WORD bcdDevice = 0;
  std::vector<std::string> layouts;
  std::string serial;
  static DeviceIdentity Of(const DeviceRecord& record);
};

// A part as the tables key it: every layout listed must be one the device
// sends (blanks do not count, since ROM revisions pad names differently).
struct PartKey {
  WORD vid = 0;
  WORD pid = 0;
  WORD bcdDevice = 0;
  std::vector<std::string_view> layouts;
  bool Matches(const DeviceIdentity& id) const;
};

struct Family {
  const char* name;  // "STM32H7"
  const char* part;  // "STM32H743"
  PartKey key;
};
const std::vector<Family>& FamilyTable();
// The family a device's identity names, or null.
const Family* FindFamily(const DeviceIdentity& id);

enum class Quirk : unsigned {
  kClearStuckErase = 1u << 0,     // value: erases from this address stay busy
  kRetryStalledPoll = 1u << 1,    // value: how many stalled polls to ask again
  kDownloadBlock = 1u << 2,       // value: the largest DNLOAD block it takes
  kLongMassErase = 1u << 3,       // value: how long its status may take, ms
  kClearStalledStatus = 1u << 4,  // value: how many times one request is sent again
  kFlashFromSerial = 1u << 5,     // value: the alternate setting whose map is wrong
  kLayoutBlanks = 1u << 6,        // value: the alternate setting whose map has stray blanks
};

struct QuirkRow {
  Quirk quirk;
  const char* part;
  PartKey key;
  std::uint32_t value;
  const char* reason;  // the symptom and the workaround, in one line
};
const std::vector<QuirkRow>& QuirkTable();

// The rows that apply to one device, less those a caller turned off (tests
// show each workaround is needed by turning its row off).
class Quirks {
 public:
  Quirks() = default;
  static Quirks For(const DeviceIdentity& id, unsigned disabled = 0);
  const QuirkRow* Row(Quirk q) const;
  bool Has(Quirk q) const { return Row(q) != nullptr; }
  std::uint32_t Value(Quirk q, std::uint32_t otherwise) const;
  // "STM32H743: erases past ...": what the log says when the row fires.
  static std::string Text(const QuirkRow& row);
  // The layout string to use instead of the one alternate setting `alt` sent,
  // when a row says the device's own is wrong and the right one is known;
  // `by` gets the row's quirk, for the note.
  std::optional<std::string> CorrectedLayout(const DeviceIdentity& id, std::size_t alt, Quirk* by = nullptr) const;

 private:
  std::vector<const QuirkRow*> rows_;
};

}  // namespace oskadi::dfuse::usb
