#include "ops/backup_completion.h"

#include <atomic>

#include "codec/codec.h"
#include "dfuse/error_text.h"
#include "dfuse/result_codes.h"
#include "platform/atomic_file.h"
#include "platform/file_error.h"
#include "platform/system.h"
#include "platform/temp_dir.h"
#include "platform/text.h"

namespace oskadi::ops {

using namespace dfuse;
namespace fs = std::filesystem;

namespace {

// Plain firmware must not outlive its use, whatever path the code takes.
struct TempFileGuard {
  fs::path path;
  ~TempFileGuard() {
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
};

// Under a name that did not exist before: beside the chosen name where the
// user will look, else in the private folder, never over anything.
fs::path KeepPlainBackup(const fs::path& plain, const std::string& chosen) {
  const fs::path first = platform::PathFromUtf8(PlainBackupName(chosen));
  const std::string name = platform::PathText(first.filename());
  const std::string stem = name.substr(0, name.size() - 4);  // ".dfu"
  try {
    for (int n = 1; n <= 99; ++n) {
      const fs::path kept =
          n == 1 ? first : first.parent_path() / platform::PathFromUtf8(stem + "-" + std::to_string(n) + ".dfu");
      if (platform::CopyIntoNewFile(plain, kept, 0600)) return kept;
    }
  } catch (const platform::FileError&) {
    // That folder will not take it (full, read-only): the private one still may.
  }
  static std::atomic<unsigned> counter{0};
  for (;;) {
    const fs::path kept = platform::PrivateTempDir() / ("backup-" + std::to_string(platform::ProcessId()) + "-" +
                                                        std::to_string(counter++) + ".oskadi.dfu");
    std::error_code ec;
    fs::create_hard_link(plain, kept, ec);
    if (!ec) return kept;
    if (ec != std::errc::file_exists) platform::ThrowFileError("Cannot create file", kept, ec.value());
  }
}

}  // namespace

std::string PlainBackupName(const std::string& chosen) {
  const fs::path p = platform::PathFromUtf8(chosen);
  const std::string name = platform::PathText(p.filename());
  const auto dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  return platform::PathText(p.parent_path() / platform::PathFromUtf8(stem + ".oskadi.dfu"));
}

// The plain backup lives in the private folder, made there for its owner
// alone; the layer keeps that mode when it writes the file. Only the
// encrypted file goes beside the chosen name, and only once complete.
TFailure CompleteBackup(IDfuseLibrary& dfu, IOperationHost& host, codec::TCodec& codec, HANDLE image,
                        const TBackupTarget& target) {
  TempFileGuard guard{platform::NewTempFirmwareFile()};
  const std::string plain = platform::PathText(guard.path);
  TFailure failure;
  const auto failed = [&](const char* call, DWORD rc) {
    const std::string why = rc == STDFUFILES_NOERROR ? std::string() : dfu.LastError().message;
    // The system's reason first, as it happened: the code alone says only
    // "File general error", whatever the disk said.
    if (!why.empty()) host.Log(why);
    host.Log(HandleSTDFUErrCode(call, rc));
    if (rc == STDFUFILES_NOERROR) return false;
    failure.kind = TErrorKind::kFile;
    failure.message = why.empty() ? HandleSTDFUErrCode(call + 3, rc) : why;
    return true;
  };
  const USB_DEVICE_DESCRIPTOR& id = target.identity;
  HANDLE file = 0;
  if (failed("[B]STDFUFILES_CreateNewDFUFile",
             dfu.STDFUFILES_CreateNewDFUFile(plain.c_str(), &file, id.idVendor, id.idProduct, id.bcdDevice)))
    return failure;
  if (failed("[B]STDFUFILES_AppendImageToDFUFile", dfu.STDFUFILES_AppendImageToDFUFile(file, image))) {
    dfu.STDFUFILES_CloseDFUFile(file);  // releases the handle; what it writes goes with the guard
    return failure;
  }
  if (failed("[B]STDFUFILES_CloseDFUFile", dfu.STDFUFILES_CloseDFUFile(file))) return failure;
  try {
    codec.EncryptFile(plain, platform::PathFromUtf8(target.chosen));
  } catch (...) {
    // The device's bytes are all the user has: keep them rather than lose them.
    try {
      host.Log("Backup not encrypted; the device's memory is kept in " +
               host.DisplayName(platform::PathText(KeepPlainBackup(guard.path, target.chosen))));
    } catch (const std::exception& e) {
      host.Log("Backup not encrypted, and the device's memory could not be kept: " + host.DisplayName(e.what()));
    }
    throw;
  }
  return failure;
}

}  // namespace oskadi::ops
