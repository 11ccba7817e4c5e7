/*
 * Turns result codes of the DFU file, driver, protocol and file libraries into text. It looks each
 * code up in one table of code and text, and a formatter puts the calling function's name and the
 * code in hex in front of that text.
 */
#include "dfuse/error_text.h"

#include <cstdio>

#include "dfuse/result_codes.h"

namespace oskadi::dfuse {

namespace {

// One row of the lookup. The texts are string literals, so the views stay valid for the program's
// life.
struct CodeText {
  DWORD code;
  std::string_view text;
};

// The three libraries share the success code, so "OK" appears once.
constexpr CodeText kTexts[] = {
    {DFU_FILE_SIGNATURE_ERROR, "Invalid DFU File"},
    {DFU_FILE_VERSION_ERROR, "Invalid Version Info"},
    {DFU_FILE_CRC_ERROR, "Invalid Image CRC"},
    {DFU_FILE_UNEXPECTED_ERROR, "Unexpected error"},
    {STDFU_NOERROR, "OK"},
    {STDFU_MEMORY, "Cannot access memory"},
    {STDFU_BADPARAMETER, "Bad parameter"},
    {STDFU_NOTIMPLEMENTED, "Function not implemented"},
    {STDFU_ENUMFINISHED, "Device enumeration finished"},
    {STDFU_OPENDRIVERERROR, "System cannot open the specified driver"},
    {STDFU_ERRORDESCRIPTORBUILDING, "Unable to build device descriptor"},
    {STDFU_PIPECREATIONERROR, "Cannot access endpoint"},
    {STDFU_PIPERESETERROR, "Pipe reset error"},
    {STDFU_PIPEABORTERROR, "Pipe abort error"},
    {STDFU_STRINGDESCRIPTORERROR, "Cannot access string decriptor"},
    {STDFU_DRIVERISCLOSED, "Driver is closed"},
    {STDFU_VENDOR_RQ_PB, "Cannot get vendor id"},
    {STDFU_ERRORWHILEREADING, "Error while reading on the pipe"},
    {STDFU_ERRORBEFOREREADING, "Error before reading on the pipe"},
    {STDFU_ERRORWHILEWRITING, "Error while writing on the pipe"},
    {STDFU_ERRORBEFOREWRITING, "Error before writing on the pipe"},
    {STDFU_DEVICERESETERROR, "Error while resetting the device"},
    {STDFU_CANTUSEUNPLUGEVENT, "Cannot use the unplug event"},
    {STDFU_INCORRECTBUFFERSIZE, "Insufficient buffer size"},
    {STDFU_DESCRIPTORNOTFOUND, "Device descriptor not found"},
    {STDFU_PIPESARECLOSED, "Pipes are closed"},
    {STDFU_PIPESAREOPEN, "Pipes already opened"},
    {STDFU_TIMEOUTWAITINGFORRESET, "Reserved"},
    {STDFUPRT_UNABLETOLAUNCHDFUTHREAD, "Unable to launch DFU thread"},
    {STDFUPRT_DFUALREADYRUNNING, "DFU already running"},
    {STDFUPRT_BADPARAMETER, "Bad parameter"},
    {STDFUPRT_BADFIRMWARESTATEMACHINE, "Bad firmware state machine"},
    {STDFUPRT_UNEXPECTEDERROR, "Unexpected error"},
    {STDFUPRT_DFUERROR, "DFU error"},
    {STDFUPRT_RETRYERROR, "Retry error"},
    {STDFUPRT_UNSUPPORTEDFEATURE, "Unsupported feature"},
    {STDFUFILES_BADSUFFIX, "Bad suffix"},
    {STDFUFILES_UNABLETOOPENFILE, "Unable to open file"},
    {STDFUFILES_UNABLETOOPENTEMPFILE, "Unable to open tmp file"},
    {STDFUFILES_BADFORMAT, "Bad file format"},
    {STDFUFILES_BADADDRESSRANGE, "Bad address range"},
    {STDFUFILES_BADPARAMETER, "Bad parameter"},
    {STDFUFILES_UNEXPECTEDERROR, "Unexpected error"},
    {STDFUFILES_FILEGENERALERROR, "File general error"},
};

}  // namespace

// The first match wins: should two rows share a code, the earlier row's text is returned. A code
// in no row gives an empty view.
std::string_view ResultCodeText(DWORD dwRet) {
  for (const auto& row : kTexts)
    if (row.code == dwRet) return row.text;
  return {};
}

std::string HandleSTDFUErrCode(std::string_view func, DWORD dwRet) {
  char code[9];
  // Nine bytes hold eight hex digits and the terminator; for example, 0x1F prints as 0000001F.
  std::snprintf(code, sizeof code, "%08X", static_cast<unsigned>(dwRet));
  std::string line;
  // Room for the name, the 15 fixed characters and a short text; a longer text only makes the
  // string grow.
  line.reserve(func.size() + 40);
  // For func "Open" and code 0x1F, the line is "Open (0x0000001F): " followed by the code's text,
  // or by nothing when no row has it.
  line.append(func).append(" (0x").append(code).append("): ").append(ResultCodeText(dwRet));
  return line;
}

}  // namespace oskadi::dfuse
