/*
 * Checks the text layer over DfuSe result codes. HandleSTDFUErrCode must give the function name
 * unchanged, then the code as eight uppercase hex digits in brackets, then a colon, a blank and
 * the code's text. ResultCodeText must give non-empty text for each of 44 named constants. The
 * first test pins exact lines for chosen codes, including codes with no text. The second walks the
 * named constants without pinning their wording.
 */
#include "dfuse/error_text.h"

#include <gtest/gtest.h>

#include "dfuse/result_codes.h"

namespace oskadi::dfuse {
namespace {

TEST(HandleSTDFUErrCode, LinesForCodesWithAndWithoutText) {
  // Each row pairs a function name and a code with the one line expected for them.
  struct Row {
    const char* func;
    DWORD code;
    const char* line;
  };
  // The rows show that the text depends on the whole code, not just its low digits. 0x1234000A and
  // 0x1234600A give different texts. 0x12345008 and 0x12346008 share one. Small values 1 to 3 and
  // 0x0E have texts, while 4 and 13 have none.
  const Row rows[] = {
      {"STDFU_Open", 0x12340000, "STDFU_Open (0x12340000): OK"},
      {"ParseDFU_File", 1, "ParseDFU_File (0x00000001): Invalid DFU File"},
      {"ParseDFU_File", 2, "ParseDFU_File (0x00000002): Invalid Version Info"},
      {"ParseDFU_File", 3, "ParseDFU_File (0x00000003): Invalid Image CRC"},
      {"ParseDFU_File", 0x0E, "ParseDFU_File (0x0000000E): Unexpected error"},
      {"x", 0x1234600A, "x (0x1234600A): Unexpected error"},
      {"x", 0x1234500A, "x (0x1234500A): Unexpected error"},
      {"x", 0x12340017, "x (0x12340017): Reserved"},
      {"x", 0x1234000A, "x (0x1234000A): Cannot access string decriptor"},
      {"x", 0x12340002, "x (0x12340002): Bad parameter"},
      {"x", 0x12345008, "x (0x12345008): Bad parameter"},
      {"x", 0x12346008, "x (0x12346008): Bad parameter"},
      {"x", 0x1234500D, "x (0x1234500D): Unsupported feature"},
      {"x", 0x12346002, "x (0x12346002): Bad suffix"},
      {"x", 0x1234600D, "x (0x1234600D): File general error"},
      // No row: the prefix alone, ending in the blank.
      {"x", 0x12345003, "x (0x12345003): "},
      {"x", 0x12346000 + 1, "x (0x12346001): "},
      {"x", 0x12340018, "x (0x12340018): "},
      {"x", 0, "x (0x00000000): "},
      {"x", 4, "x (0x00000004): "},
      {"x", 13, "x (0x0000000D): "},
      {"x", 0xFFFFFFFF, "x (0xFFFFFFFF): "},
      {"x", 0x80000000, "x (0x80000000): "},
      {"", 0x12340000, " (0x12340000): OK"},
      {"[!]STDFUPRT_GetOperationStatus", 0x1234500B, "[!]STDFUPRT_GetOperationStatus (0x1234500B): DFU error"},
  };
  // Streaming std::hex makes a failure report show the code in hex, to match the row.
  for (const auto& r : rows) EXPECT_EQ(HandleSTDFUErrCode(r.func, r.code), r.line) << std::hex << r.code;
}

// This test checks only that each text exists and is non-empty; the exact wording is left to the
// first test.
TEST(HandleSTDFUErrCode, EveryNamedCodeHasItsText) {
  // The whole table: 44 codes with a text, none empty.
  const DWORD named[] = {
      DFU_FILE_SIGNATURE_ERROR, DFU_FILE_VERSION_ERROR, DFU_FILE_CRC_ERROR, DFU_FILE_UNEXPECTED_ERROR,
      STDFU_NOERROR, STDFU_MEMORY, STDFU_BADPARAMETER, STDFU_NOTIMPLEMENTED, STDFU_ENUMFINISHED,
      STDFU_OPENDRIVERERROR, STDFU_ERRORDESCRIPTORBUILDING, STDFU_PIPECREATIONERROR, STDFU_PIPERESETERROR,
      STDFU_PIPEABORTERROR, STDFU_STRINGDESCRIPTORERROR, STDFU_DRIVERISCLOSED, STDFU_VENDOR_RQ_PB,
      STDFU_ERRORWHILEREADING, STDFU_ERRORBEFOREREADING, STDFU_ERRORWHILEWRITING, STDFU_ERRORBEFOREWRITING,
      STDFU_DEVICERESETERROR, STDFU_CANTUSEUNPLUGEVENT, STDFU_INCORRECTBUFFERSIZE, STDFU_DESCRIPTORNOTFOUND,
      STDFU_PIPESARECLOSED, STDFU_PIPESAREOPEN, STDFU_TIMEOUTWAITINGFORRESET, STDFUPRT_UNABLETOLAUNCHDFUTHREAD,
      STDFUPRT_DFUALREADYRUNNING, STDFUPRT_BADPARAMETER, STDFUPRT_BADFIRMWARESTATEMACHINE,
      STDFUPRT_UNEXPECTEDERROR, STDFUPRT_DFUERROR, STDFUPRT_RETRYERROR, STDFUPRT_UNSUPPORTEDFEATURE,
      STDFUFILES_BADSUFFIX, STDFUFILES_UNABLETOOPENFILE, STDFUFILES_UNABLETOOPENTEMPFILE, STDFUFILES_BADFORMAT,
      STDFUFILES_BADADDRESSRANGE, STDFUFILES_BADPARAMETER, STDFUFILES_UNEXPECTEDERROR,
      STDFUFILES_FILEGENERALERROR};
  // If a constant is added to or removed from the list without updating the count, the build
  // fails, so the claim of 44 stays true.
  static_assert(std::size(named) == 44);
  for (DWORD code : named) EXPECT_FALSE(ResultCodeText(code).empty()) << std::hex << code;
}

}  // namespace
}  // namespace oskadi::dfuse
