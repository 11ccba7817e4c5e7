#pragma once
// The failure report of an operation: its context turned into words.
#include <string>

#include "dfuse/types.h"

namespace oskadi::ops {

std::string ErrorCodeText(dfuse::DWORD code);        // "Error Code: ..."
std::string OperationText(dfuse::DWORD operation);   // "Operation: ..." or "" (no line)
std::string DfuStateText(dfuse::BYTE state);         // "DFU State: ..."
std::string DfuStatusText(dfuse::BYTE status);       // "DFU Status: ..."
std::string RequestText(dfuse::DWORD request);       // "Request: ..."

struct FailureReport {
  std::string headline;  // "Target 00: Error Code: ..."
  std::string report;    // the report's lines, each ended by CR LF
};
FailureReport BuildFailureReport(const dfuse::DFUThreadContext& context, std::int32_t target);

}  // namespace oskadi::ops
