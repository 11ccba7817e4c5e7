#include "ops/firmware_check.h"

#include <exception>
#include <filesystem>

#include "codec/codec.h"
#include "dfuse/error_text.h"
#include "dfuse/file/file_check.h"
#include "dfuse/result_codes.h"
#include "platform/temp_dir.h"

namespace oskadi::ops {

using namespace dfuse;
namespace fs = std::filesystem;

TFailure CheckFirmwareForOperations(IDfuseLibrary& dfu, codec::TCodec& codec, const std::string& file) {
  TFailure f;
  const auto fail = [&](const std::string& why) {
    f.kind = TErrorKind::kFile;
    f.message = file + ": " + why;
    return f;
  };
  std::error_code ec;
  const auto status = fs::status(file, ec);
  if (!fs::exists(status)) return fail("no such file");
  if (!fs::is_regular_file(status)) return fail("not a regular file");

  struct Guard {
    fs::path path;
    ~Guard() {
      std::error_code ignored;
      if (!path.empty()) fs::remove(path, ignored);
    }
  } plain;
  try {
    plain.path = platform::NewTempFirmwarePath();
    codec.DecryptFile(plain.path, file);
  } catch (const std::exception& e) {
    f.kind = TErrorKind::kFile;
    f.message = e.what();
    return f;
  }
  const std::string not_dfuse = "wrong password, or not an encrypted DfuSe file (";
  WORD vid = 0, pid = 0, version = 0;
  DWORD crc = 0;
  if (const DWORD rc = ParseDFU_File(plain.path, vid, pid, version, crc); rc != DFU_FILE_NOERROR)
    return fail(not_dfuse + HandleSTDFUErrCode("ParseDFU_File", rc) + ")");

  HANDLE handle = 0;
  BYTE count = 0;
  const DWORD rc = dfu.STDFUFILES_OpenExistingDFUFile(plain.path.c_str(), &handle, &vid, &pid, &version, &count);
  if (rc != STDFUFILES_NOERROR) return fail(not_dfuse + HandleSTDFUErrCode("STDFUFILES_OpenExistingDFUFile", rc) + ")");
  bool found = false;
  for (int i = 0; i < count && !found; ++i) {
    HANDLE image = 0;
    if (dfu.STDFUFILES_ReadImageFromDFUFile(handle, i, &image) != STDFUFILES_NOERROR) continue;
    BYTE alternate = 0;
    found = dfu.STDFUFILES_GetImageAlternate(image, &alternate) == STDFUFILES_NOERROR && alternate == 0;
    dfu.STDFUFILES_DestroyImage(&image);
  }
  dfu.STDFUFILES_CloseDFUFile(handle);
  if (!found) return fail("no image for alternate setting 0");
  return f;
}

}  // namespace oskadi::ops
