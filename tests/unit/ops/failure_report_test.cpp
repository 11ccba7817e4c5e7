/*
 * Checks the text made from a DFUThreadContext after a failed operation. BuildFailureReport yields
 * a one-line headline and a CRLF-separated report of the context's fields, and the tests check the
 * per-field helpers behind it one line at a time. It also checks PlainBackupName, which derives
 * the name a backup's plain file gets from the name chosen for the backup.
 */
#include "ops/failure_report.h"

#include <gtest/gtest.h>

#include "dfuse/result_codes.h"
#include "ops/backup_completion.h"
#include "ops/flash_operations.h"

namespace oskadi::ops {
namespace {

using namespace dfuse;

TEST(FailureReport, ARefusedLaunch) {
  DFUThreadContext c{};
  c.Operation = OPERATION_UPGRADE;
  c.ErrorCode = STDFUPRT_DFUALREADYRUNNING;
  // Target index 0 is printed as "00".
  const auto r = BuildFailureReport(c, 0);
  EXPECT_EQ(r.headline, "Target 00: Error Code: DFU already running");
  // A zero-initialised context prints STATE_IDLE, STATUS_OK and an unknown request 0x00000000. An
  // upgrade has an Operation line in the report.
  EXPECT_EQ(r.report,
            "Target: 00\r\nError Code: DFU already running\r\nOperation: UPGRADE\r\nTransferSize: 0\r\n"
            "DFU State: STATE_IDLE\r\nDFU Status: STATUS_OK\r\nRequest: (Unknown 0x00000000).\r\n"
            "CurrentNBlock: 0x0000\r\nCurrentLength: 0x0000\r\nPercent: 0%\r\n");
}

// Erase has no operation text, so the report leaves out its Operation line.
TEST(FailureReport, AnEraseHasNoOperationLineAndWidthsAreMinimums) {
  DFUThreadContext c{};
  c.Operation = OPERATION_ERASE;
  c.ErrorCode = STDFUPRT_UNSUPPORTEDFEATURE;
  c.wTransferSize = 2048;
  c.LastDFUStatus.bState = 0x91;
  c.LastDFUStatus.bStatus = 0x10;
  c.CurrentRequest = STDFU_RQ_DOWNLOAD;
  c.CurrentNBlock = 0x12345;
  c.CurrentLength = 0x800;
  c.Percent = 42;
  const auto r = BuildFailureReport(c, 0);
  // An error code with no table entry is printed as eight hex digits followed by a period.
  EXPECT_EQ(r.headline, "Target 00: Error Code: Unknown error 0x1234500D.");
  // Block and length numbers are padded to at least four hex digits: 0x800 prints as 0x0800, while
  // 0x12345 keeps all five. Unknown state and status bytes print as two hex digits.
  EXPECT_EQ(r.report,
            "Target: 00\r\nError Code: Unknown error 0x1234500D.\r\nTransferSize: 2048\r\n"
            "DFU State: (Unknown 0x91)\r\nDFU Status: (Unknown 0x10)\r\nRequest: Download Request.\r\n"
            "CurrentNBlock: 0x12345\r\nCurrentLength: 0x0800\r\nPercent: 42%\r\n");
}

TEST(FailureReport, EveryTableRow) {
  EXPECT_EQ(ErrorCodeText(STDFUPRT_NOERROR), "Error Code: no error(!)");
  EXPECT_EQ(ErrorCodeText(STDFUPRT_UNABLETOLAUNCHDFUTHREAD), "Error Code: Unable to launch operation(Thread problem)");
  EXPECT_EQ(ErrorCodeText(STDFUPRT_BADFIRMWARESTATEMACHINE), "Error Code: Bad state machine in firmware");
  EXPECT_EQ(ErrorCodeText(STDFUPRT_RETRYERROR), "Error Code: Retry error");
  EXPECT_EQ(OperationText(OPERATION_DETACH), "Operation: DETACH");
  EXPECT_EQ(OperationText(OPERATION_RETURN), "Operation: RETURN");
  EXPECT_EQ(OperationText(OPERATION_UPLOAD), "Operation: UPLOAD");
  // An operation with no text, such as 7, yields an empty string, and the report then omits the
  // line.
  EXPECT_EQ(OperationText(7), "");
  EXPECT_EQ(DfuStateText(STATE_DFU_MANIFEST_WAIT_RESET), "DFU State: STATE_DFU_MANIFEST_WAIT_RESET");
  EXPECT_EQ(DfuStateText(STATE_DFU_ERROR), "DFU State: STATE_DFU_ERROR");
  // A state with no name prints as two hex digits, so 11 becomes 0B.
  EXPECT_EQ(DfuStateText(11), "DFU State: (Unknown 0x0B)");
  EXPECT_EQ(DfuStatusText(STATUS_errCHECK_ERASE), "DFU Status: STATUS_errCHECK_ERASE");
  EXPECT_EQ(DfuStatusText(STATUS_errSTALLEDPKT), "DFU Status: STATUS_errSTALLEDPKT");
  EXPECT_EQ(RequestText(STDFU_RQ_GET_DEVICE_DESCRIPTOR), "Request: Getting Device Descriptor.");
  EXPECT_EQ(RequestText(STDFU_RQ_IDENTIFYINGDEVICE), "Request: Identifying device after reenumeration.");
  EXPECT_EQ(RequestText(STDFU_RQ_SELECT_ALTERNATE), "Request: Selecting target.");
}

// Only the last extension of the file name is replaced by ".oskadi.dfu", and the suffix is simply
// added when the name has none. A dot in a folder name, as in /fw.d/, is not treated as an
// extension.
TEST(BackupName, TheFileNamesExtensionIsReplaced) {
  const std::pair<const char*, const char*> cases[] = {
      {"/fw/backup.dfu", "/fw/backup.oskadi.dfu"},
      {"/fw/backup", "/fw/backup.oskadi.dfu"},
      {"/fw.d/backup", "/fw.d/backup.oskadi.dfu"},
      {"/fw/a.b.dfu", "/fw/a.b.oskadi.dfu"},
      {"backup.dfu", "backup.oskadi.dfu"},
  };
  for (const auto& [chosen, plain] : cases) EXPECT_EQ(PlainBackupName(chosen), plain) << chosen;
}

}  // namespace
}  // namespace oskadi::ops
