/*
 * Checks, before any operation, that a firmware file will load. HEX, ELF and raw inputs are
 * converted in memory. Any other file is decrypted into a temporary file (unless it is already
 * plain DfuSe), parsed, then opened through the DFU library to find an image for alternate setting
 * 0. An empty failure means success; the DfuSe CRC is written out when asked for.
 */
#include "ops/firmware_check.h"

#include <exception>
#include <filesystem>

#include "codec/codec.h"
#include "dfuse/error_text.h"
#include "dfuse/file/file_check.h"
#include "dfuse/file/firmware_input.h"
#include "dfuse/result_codes.h"
#include "platform/temp_dir.h"
#include "platform/text.h"

namespace oskadi::ops {

using namespace dfuse;
namespace fs = std::filesystem;

TFailure CheckFirmwareForOperations(IDfuseLibrary& dfu, codec::TCodec& codec, const std::string& file,
                                    std::optional<DWORD> raw_address, DWORD* dfuse_crc) {
  TFailure f;
  // Every file fault gets kind kFile, with the user's path in front of the reason.
  const auto fail = [&](const std::string& why) {
    f.kind = TErrorKind::kFile;
    f.message = file + ": " + why;
    return f;
  };
  std::error_code ec;
  const auto status = fs::status(platform::PathFromUtf8(file), ec);
  if (!fs::exists(status)) return fail("no such file");
  if (!fs::is_regular_file(status)) return fail("not a regular file");

  const InputFormat format = DetectInputFormat(platform::PathFromUtf8(file));
  if (raw_address || format == InputFormat::kIntelHex || format == InputFormat::kElf) {
    Image image;
    std::string error;
    if (!ReadFirmwareInput(platform::PathFromUtf8(file), format, raw_address, image, error)) return fail(error);
    return f;
  }

  // The temporary decrypted file is removed on every return; an empty path means none was created.
  struct Guard {
    fs::path path;
    ~Guard() {
      std::error_code ignored;
      if (!path.empty()) fs::remove(path, ignored);
    }
  } plain;
  WORD vid = 0, pid = 0, version = 0;
  DWORD crc = 0;
  // A file that did not decrypt to a DfuSe file may be a damaged plain one:
  // then what its check finds is the useful reason.
  const auto damaged_plain = [&]() -> std::string {
    // Only a kOther file gets the plain-fault probe; a file detected as plain DfuSe is already
    // reported with its own wording.
    if (format != InputFormat::kOther) return {};
    const DWORD rc = PlainDfuseFault(platform::PathFromUtf8(file));
    if (rc == DFU_FILE_NOERROR) return {};
    return "not a valid plain DfuSe file, nor an encrypted one (" + HandleSTDFUErrCode("ParseDFU_File", rc) + ")";
  };
  fs::path dfu_file = platform::PathFromUtf8(file);  // a plain DfuSe file is read as it is
  if (format != InputFormat::kPlainDfuse) {
    try {
      plain.path = platform::NewTempFirmwarePath();
      codec.DecryptFile(plain.path, platform::PathFromUtf8(file));
    } catch (const std::exception& e) {
      if (const std::string why = damaged_plain(); !why.empty()) return fail(why);
      f.kind = TErrorKind::kFile;
      // The codec's message is used bare, without the path prefix that fail adds.
      f.message = e.what();
      return f;
    }
    dfu_file = plain.path;
  }
  const std::string not_dfuse =
      format == InputFormat::kPlainDfuse ? "not a valid DfuSe file (" : "wrong password, or not an encrypted DfuSe file (";
  if (const DWORD rc = ParseDFU_File(dfu_file, vid, pid, version, crc); rc != DFU_FILE_NOERROR) {
    const std::string why = damaged_plain();
    return fail(why.empty() ? not_dfuse + HandleSTDFUErrCode("ParseDFU_File", rc) + ")" : why);
  }

  HANDLE handle = 0;
  BYTE count = 0;
  const DWORD rc = dfu.STDFUFILES_OpenExistingDFUFile(platform::PathText(dfu_file).c_str(), &handle, &vid, &pid, &version, &count);
  if (rc != STDFUFILES_NOERROR) return fail(not_dfuse + HandleSTDFUErrCode("STDFUFILES_OpenExistingDFUFile", rc) + ")");
  bool found = false;
  // The loop stops at the first image whose alternate is 0. An image that cannot be read is
  // skipped, and each image read is destroyed before the next.
  for (int i = 0; i < count && !found; ++i) {
    HANDLE image = 0;
    if (dfu.STDFUFILES_ReadImageFromDFUFile(handle, i, &image) != STDFUFILES_NOERROR) continue;
    BYTE alternate = 0;
    found = dfu.STDFUFILES_GetImageAlternate(image, &alternate) == STDFUFILES_NOERROR && alternate == 0;
    dfu.STDFUFILES_DestroyImage(&image);
  }
  // The file handle is closed before the verdict, on both outcomes.
  dfu.STDFUFILES_CloseDFUFile(handle);
  if (!found) return fail("no image for alternate setting 0");
  // The CRC comes from ParseDFU_File and is written out only when the whole check passed.
  if (dfuse_crc) *dfuse_crc = crc;
  return f;
}

}  // namespace oskadi::ops
