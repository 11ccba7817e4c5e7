/*
 * Turns one handled board into the JSON line a station logs and a ledger keeps. FailureKind gives
 * a failed board's one-word result, PortOf its USB port, and BoardLineJson puts these beside the
 * device record and firmware fields.
 */
#include "cli/board_line.h"

#include <cstdio>

#include "cli/escape.h"
#include "dfuse/address_range.h"
#include "platform/text.h"

namespace oskadi::cli {

// Exit codes come first: a verify difference or an interruption names the result whatever error
// kind the operations hold.
const char* FailureKind(const TDeviceRun& run) {
  switch (run.Exit()) {
    case kExitVerifyDiff: return "verify-difference";
    case kExitInterrupted: return "interrupted";
    default: break;
  }
  switch (run.ops.Failure().kind) {
    case dfuse::TErrorKind::kPermission: return "permission";
    case dfuse::TErrorKind::kBusy: return "busy";
    case dfuse::TErrorKind::kGone: return "gone";
    case dfuse::TErrorKind::kDeviceStatus: return "device-status";
    case dfuse::TErrorKind::kTimeout: return "timeout";
    case dfuse::TErrorKind::kFile: return "file";
    // An unlisted kind still reads "file" when the run ended with the file-error exit.
    default: return run.Exit() == kExitFileError ? "file" : "device";
  }
}

std::string PortOf(const dfuse::usb::DeviceRecord& record) {
  std::string port = std::to_string(record.where.bus);
  // '-' goes after the bus, '.' between later ports: bus 1, ports {3,2} gives "1-3.2"; no ports
  // gives "1".
  char between = '-';
  for (const auto p : record.where.ports) {
    port += between;
    port += std::to_string(p);
    between = '.';
  }
  return port;
}

// b.run, its Record() and b.firmware are dereferenced unchecked, so all must be set.
std::string BoardLineJson(const TBoardLine& b) {
  const auto& record = *b.run->Record();
  const auto& fw = *b.firmware;
  char crc[16], secs[32];
  std::snprintf(crc, sizeof crc, "0x%08X", fw.crc);
  std::snprintf(secs, sizeof secs, "%.3f", b.seconds);
  const std::string name = platform::PathText(platform::PathFromUtf8(fw.file).filename());
  // Only the firmware's file name is logged. "stamp" appears only when b.stamp is set, possibly as
  // "".
  return "{\"time\":" + JsonString(b.time) + ",\"board_id\":" + JsonString(b.board_id) +
         ",\"serial\":" + JsonString(record.serial) + ",\"path\":" + JsonString(b.run->Path()) +
         ",\"port\":" + JsonString(PortOf(record)) + ",\"vid_pid\":" +
         JsonString(dfuse::Hex4(record.idVendor) + ":" + dfuse::Hex4(record.idProduct)) +
         ",\"bcd_device\":" + JsonString(dfuse::Hex4(record.bcdDevice)) + ",\"firmware\":" + JsonString(name) +
         ",\"firmware_size\":" + std::to_string(fw.stamp.size) + ",\"firmware_crc\":" + JsonString(crc) +
         ",\"result\":" + JsonString(b.result) + ",\"message\":" + JsonString(b.message) +
         (b.stamp ? ",\"stamp\":" + JsonString(*b.stamp) : std::string()) + ",\"seconds\":" + secs + "}";
}

}  // namespace oskadi::cli
