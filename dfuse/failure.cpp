/*
 * Turns a device's DFU status and state bytes into their DFU 1.1 names by indexing fixed tables,
 * and falls back to the raw value in hex.
 */
#include "dfuse/failure.h"

#include <cstdio>
#include <iterator>

namespace oskadi::dfuse {

namespace {

// Builds the fallback text: "status" and 42 give "status 0x2A". A byte needs at most two digits,
// so 24 bytes suffice.
std::string Unnamed(const char* what, BYTE value) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%s 0x%02X", what, static_cast<unsigned>(value));
  return buf;
}

}  // namespace

std::string DfuStatusName(BYTE status) {
  static const char* const names[] = {"OK",        "errTARGET",   "errFILE",   "errWRITE", "errERASE",
                                      "errCHECK_ERASED", "errPROG", "errVERIFY", "errADDRESS", "errNOTDONE",
                                      "errFIRMWARE", "errVENDOR", "errUSBR",   "errPOR",   "errUNKNOWN",
                                      "errSTALLEDPKT"};
  // Sixteen names cover 0 to 15; 16 and above take the fallback.
  return status < std::size(names) ? names[status] : Unnamed("status", status);
}

std::string DfuStateName(BYTE state) {
  static const char* const names[] = {"appIDLE",          "appDETACH",   "dfuIDLE",
                                      "dfuDNLOAD-SYNC",   "dfuDNBUSY",   "dfuDNLOAD-IDLE",
                                      "dfuMANIFEST-SYNC", "dfuMANIFEST", "dfuMANIFEST-WAIT-RESET",
                                      "dfuUPLOAD-IDLE",   "dfuERROR"};
  // Eleven names run from appIDLE at 0 to dfuERROR at 10; anything larger is shown in hex.
  return state < std::size(names) ? names[state] : Unnamed("state", state);
}

std::string DeviceReportedText(BYTE status, BYTE state) {
  return "device reported " + DfuStatusName(status) + " in " + DfuStateName(state);
}

}  // namespace oskadi::dfuse
