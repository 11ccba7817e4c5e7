/*
 * Renders a DFU thread context as a failure report. Each field of the context gets a one-line text
 * from its own translator, and BuildFailureReport joins these lines into a headline and a
 * multi-line body. Unknown error codes, states, statuses and requests are shown in hex rather than
 * dropped. An unknown operation is the exception: it yields an empty string, so its line is left
 * out.
 */
#include "ops/failure_report.h"
#include "ops/format.h"

#include <cstdio>

#include "dfuse/result_codes.h"

namespace oskadi::ops {

using namespace dfuse;

std::string ErrorCodeText(DWORD code) {
  switch (code) {
    case STDFUPRT_NOERROR: return "Error Code: no error(!)";
    case STDFUPRT_UNABLETOLAUNCHDFUTHREAD: return "Error Code: Unable to launch operation(Thread problem)";
    case STDFUPRT_DFUALREADYRUNNING: return "Error Code: DFU already running";
    case STDFUPRT_BADPARAMETER: return "Error Code: Bad parameter";
    case STDFUPRT_BADFIRMWARESTATEMACHINE: return "Error Code: Bad state machine in firmware";
    case STDFUPRT_UNEXPECTEDERROR: return "Error Code: Unexpected error";
    case STDFUPRT_DFUERROR: return "Error Code: DFU error";
    case STDFUPRT_RETRYERROR: return "Error Code: Retry error";
    // Codes outside the named ones print as eight hex digits; for example, 0x12 gives "Error Code:
    // Unknown error 0x00000012.".
    default: return Format("Error Code: Unknown error 0x%.8X.", code);
  }
}

std::string OperationText(DWORD operation) {
  switch (operation) {
    case OPERATION_DETACH: return "Operation: DETACH";
    case OPERATION_RETURN: return "Operation: RETURN";
    case OPERATION_UPLOAD: return "Operation: UPLOAD";
    case OPERATION_UPGRADE: return "Operation: UPGRADE";
    // An empty result tells BuildFailureReport to skip the Operation line.
    default: return {};
  }
}

std::string DfuStateText(BYTE state) {
  // The table is indexed by the state byte, so position i must name state i; reordering the
  // entries mislabels every state after the change.
  static const char* const names[] = {
      "STATE_IDLE",         "STATE_DETACH",           "STATE_DFU_IDLE",          "STATE_DFU_DOWNLOAD_SYNC",
      "STATE_DFU_DOWNLOAD_BUSY", "STATE_DFU_DOWNLOAD_IDLE", "STATE_DFU_MANIFEST_SYNC", "STATE_DFU_MANIFEST",
      "STATE_DFU_MANIFEST_WAIT_RESET", "STATE_DFU_UPLOAD_IDLE", "STATE_DFU_ERROR"};
  // The bounds check keeps bytes past the table's 11 entries from indexing out of range; for
  // example, 11 prints as "DFU State: (Unknown 0x0B)".
  if (state < std::size(names)) return std::string("DFU State: ") + names[state];
  return Format("DFU State: (Unknown 0x%.2X)", state);
}

std::string DfuStatusText(BYTE status) {
  // Same scheme as the state table: 16 entries, where position i names status i and anything from
  // 16 up prints in hex.
  static const char* const names[] = {
      "STATUS_OK",       "STATUS_errTARGET",   "STATUS_errFILE",    "STATUS_errWRITE",
      "STATUS_errERASE", "STATUS_errCHECK_ERASE", "STATUS_errPROG", "STATUS_errVERIFY",
      "STATUS_errADDRESS", "STATUS_errNOTDONE", "STATUS_errFIRMWARE", "STATUS_errVENDOR",
      "STATUS_errUSBR",  "STATUS_errPOR",      "STATUS_errUNKNOWN", "STATUS_errSTALLEDPKT"};
  if (status < std::size(names)) return std::string("DFU Status: ") + names[status];
  return Format("DFU Status: (Unknown 0x%.2X)", status);
}

std::string RequestText(DWORD request) {
  switch (request) {
    case STDFU_RQ_GET_DEVICE_DESCRIPTOR: return "Request: Getting Device Descriptor.";
    case STDFU_RQ_GET_DFU_DESCRIPTOR: return "Request: Getting DFU Descriptor.";
    case STDFU_RQ_GET_STRING_DESCRIPTOR: return "Request: Getting string Descriptor.";
    case STDFU_RQ_GET_NB_OF_CONFIGURATIONS: return "Request: Getting amount of configurations.";
    case STDFU_RQ_GET_CONFIGURATION_DESCRIPTOR: return "Request: Getting Configuration Descriptor.";
    case STDFU_RQ_GET_NB_OF_INTERFACES: return "Request: Getting amount of interfaces.";
    case STDFU_RQ_GET_NB_OF_ALTERNATES: return "Request: Getting amount of alternates.";
    case STDFU_RQ_GET_INTERFACE_DESCRIPTOR: return "Request: Getting interface Descriptor.";
    case STDFU_RQ_OPEN: return "Request: Opening device.";
    case STDFU_RQ_CLOSE: return "Request: Closing device.";
    case STDFU_RQ_DETACH: return "Request: Detach Request.";
    case STDFU_RQ_DOWNLOAD: return "Request: Download Request.";
    case STDFU_RQ_UPLOAD: return "Request: Upload Request.";
    case STDFU_RQ_GET_STATUS: return "Request: Get Status Request.";
    case STDFU_RQ_CLR_STATUS: return "Request: Clear Status Request.";
    case STDFU_RQ_GET_STATE: return "Request: Get State Request.";
    case STDFU_RQ_ABORT: return "Request: Abort Request.";
    case STDFU_RQ_SELECT_ALTERNATE: return "Request: Selecting target.";
    case STDFU_RQ_AWAITINGPNPUNPLUGEVENT: return "Request: Awaiting UNPLUG EVENT.";
    case STDFU_RQ_AWAITINGPNPPLUGEVENT: return "Request: Awaiting PLUG EVENT.";
    case STDFU_RQ_IDENTIFYINGDEVICE: return "Request: Identifying device after reenumeration.";
    default: return Format("Request: (Unknown 0x%.8X).", request);
  }
}

FailureReport BuildFailureReport(const DFUThreadContext& c, std::int32_t target) {
  const std::string error = ErrorCodeText(c.ErrorCode);
  FailureReport r;
  // The headline repeats the error line behind a two-digit target; for example, target 3 with a
  // DFU error gives "Target 03: Error Code: DFU error".
  r.headline = Format("Target %.2i: ", target) + error;
  // Every line, the last included, ends in CR LF and is appended in call order, so the report's
  // line order is the order of the calls below.
  const auto line = [&](const std::string& text) { r.report += text + "\r\n"; };
  line(Format("Target: %.2d", target));
  line(error);
  if (const std::string op = OperationText(c.Operation); !op.empty()) line(op);
  // wTransferSize and Percent are cast to int so that they match %d in the variadic format.
  line(Format("TransferSize: %d", static_cast<int>(c.wTransferSize)));
  line(DfuStateText(c.LastDFUStatus.bState));
  line(DfuStatusText(c.LastDFUStatus.bStatus));
  line(RequestText(c.CurrentRequest));
  // Block number and length print as at least four hex digits; for example, 16 shows as 0x0010.
  line(Format("CurrentNBlock: 0x%.4X", c.CurrentNBlock));
  line(Format("CurrentLength: 0x%.4X", c.CurrentLength));
  line(Format("Percent: %d%%", static_cast<int>(c.Percent)));
  return r;
}

}  // namespace oskadi::ops
