#pragma once
// A handled board as one JSON object: the station's log line, and the row
// the line's ledger keeps of it (flash writes the same for its boards).
#include <optional>
#include <string>

#include "cli/device_run.h"
#include "ops/firmware.h"

namespace oskadi::cli {

// The "result" of a failed device: what went wrong, in one word a script can count by.
const char* FailureKind(const TDeviceRun& run);

// The USB port a board sits in, "1-3.2": where the operator finds it on the station.
std::string PortOf(const dfuse::usb::DeviceRecord& record);

struct TBoardLine {
  std::string board_id;
  std::string time;  // when it ended
  const TDeviceRun* run = nullptr;
  const ops::TFirmware* firmware = nullptr;
  std::string result, message;
  std::optional<std::string> stamp;  // with --stamp: its value, "" when it got none
  double seconds = 0;
};

// One line, no newline; its fields in the order the manual page lists them.
std::string BoardLineJson(const TBoardLine& b);

}  // namespace oskadi::cli
