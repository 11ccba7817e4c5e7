#include "ops/flash_operations.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "codec/codec.h"
#include "dfuse/error_text.h"
#include "dfuse/file/file_check.h"
#include "dfuse/file/file_scan.h"
#include "dfuse/file/firmware_input.h"
#include "dfuse/result_codes.h"
#include "ops/backup_completion.h"
#include "ops/format.h"
#include "ops/map_checks.h"
#include "ops/verify_completion.h"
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

constexpr BOOL kTrue = -1;  // "all bits set", as the layer's flags are passed

}  // namespace

bool ParseGuid(std::string_view t, dfuse::GUID& out) {
  // {8-4-4-4-12}
  if (t.size() != 38 || t.front() != '{' || t.back() != '}') return false;
  const auto hex = [&](std::size_t pos, std::size_t len, std::uint64_t& v) {
    v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) {
      const char c = t[i];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + static_cast<std::uint64_t>(d);
    }
    return true;
  };
  if (t[9] != '-' || t[14] != '-' || t[19] != '-' || t[24] != '-') return false;
  std::uint64_t a, b, c, d, e;
  if (!hex(1, 8, a) || !hex(10, 4, b) || !hex(15, 4, c) || !hex(20, 4, d) || !hex(25, 12, e)) return false;
  out.Data1 = static_cast<std::uint32_t>(a);
  out.Data2 = static_cast<std::uint16_t>(b);
  out.Data3 = static_cast<std::uint16_t>(c);
  out.Data4[0] = static_cast<std::uint8_t>(d >> 8);
  out.Data4[1] = static_cast<std::uint8_t>(d);
  for (int i = 0; i < 6; ++i) out.Data4[2 + i] = static_cast<std::uint8_t>(e >> (8 * (5 - i)));
  return true;
}

TFlashOperations::TFlashOperations(IDfuseLibrary& dfu, IOperationHost& host)
    : run_(dfu, host),
      m_OperationCode(run_.Code()),
      m_BufferedImage(run_.Reference()),
      DFU_GUID(run_.dfuGuid),
      dfu_(dfu),
      host_(host) {}

TFlashOperations::~TFlashOperations() = default;

codec::TCodec& TFlashOperations::Codec() {
  if (!codec_) throw std::runtime_error("The firmware codec is not set up");
  return *codec_;
}

bool TFlashOperations::CheckSelection() {
  if (!host_.SelectedDeviceLink()) {
    host_.Log("No device selected");
    run_.SetFailure(TErrorKind::kOther, "no device selected");
    return false;
  }
  if (!MappingRead()) {
    // Fitting an image to a map that was never read would hand the layer garbage.
    host_.Log("The memory map of the selected device could not be read; select the device again");
    run_.SetFailure(TErrorKind::kOther, "the memory map of the device could not be read");
    return false;
  }
  return true;
}

bool TFlashOperations::CheckMapFor(DWORD operation, const char* action) {
  if (!MappingRead()) return CheckSelection();
  const BYTE first = selection_.map[0].nAlternate;
  const auto& notes = selection_.layoutNotes;
  const auto note = std::find_if(notes.begin(), notes.end(), [&](const TMapNote& n) { return n.alternate == first; });
  const auto why = MapRefusal(selection_.map, operation, note == notes.end() ? std::string() : note->reason);
  if (!why) return true;
  host_.Log(std::string(action) + " refused: " + *why);
  run_.SetFailure(TErrorKind::kOther, *why);
  run_.SetOutcome(TOutcome::kNotLaunched);
  return false;
}

// Measured against the device before the file is loaded: memory follows what
// the device can take, not what a file claims.
bool TFlashOperations::FitsDeviceMemory(const std::string& plain, const char* action) {
  TDfuFileScan scan;
  // One that cannot be read is left to the layer, which says so.
  if (ScanDfuFile(platform::PathFromUtf8(plain), scan) != STDFUFILES_NOERROR) return true;
  std::vector<TTargetBytes> targets;
  for (const auto& t : scan.Targets()) targets.push_back({t.alternate, t.bytes});
  const auto why = OversizedTarget(selection_.map, targets);
  if (!why) return true;
  host_.Log(std::string(action) + " refused: " + *why);
  run_.SetFailure(TErrorKind::kOther, *why);
  return false;
}

bool TFlashOperations::FirmwareFileExists(const std::string& file) {
  std::error_code ec;
  const fs::path path = platform::PathFromUtf8(file);
  if (!file.empty() && fs::exists(path, ec) && !fs::is_directory(path, ec)) return true;
  host_.Log("DFU File " + host_.DisplayName(file) + " not found");
  run_.SetFailure(TErrorKind::kFile, file + ": no such file");
  return false;
}

void TFlashOperations::FileFailure(const std::string& file, const std::string& call, DWORD rc) {
  run_.SetFailure(TErrorKind::kFile, file + ": " + HandleSTDFUErrCode(call, rc));
}

bool TFlashOperations::RefuseWhileBusy() {
  if (!Busy()) return false;
  host_.Log("An operation is still running; wait for its end or press Abort");
  return true;
}

bool TFlashOperations::Start(TOperationKind kind) {
  if (RefuseWhileBusy()) return false;
  run_.Begin(kind);
  return true;
}

HANDLE TFlashOperations::LoadFirmwareImage(const std::string& file, const char* tag, bool upgrade) {
  const InputFormat format = DetectInputFormat(platform::PathFromUtf8(file));
  if (formats_.raw_address || (formats_.others && (format == InputFormat::kIntelHex || format == InputFormat::kElf)))
    return LoadConvertedImage(file, format, tag);
  // A plain file is read as it is; anything else is taken for an encrypted one.
  fs::path dfu_file = platform::PathFromUtf8(file);
  TempFileGuard temp;
  if (format == InputFormat::kPlainDfuse) {
    host_.Log("Plain DfuSe file");
  } else {
    temp.path = platform::NewTempFirmwarePath();
    try {
      Codec().DecryptFile(temp.path, platform::PathFromUtf8(file));
    } catch (const std::exception& e) {
      run_.SetFailure(TErrorKind::kFile, e.what());
      throw;
    }
    dfu_file = temp.path;
  }
  if (!FitsDeviceMemory(platform::PathText(dfu_file), upgrade ? "Flash" : "Verify")) return 0;
  HANDLE hFile = 0;
  WORD vid = 0, pid = 0, bcd = 0;
  BYTE count = 0;
  const DWORD rc = dfu_.STDFUFILES_OpenExistingDFUFile(platform::PathText(dfu_file).c_str(), &hFile, &vid, &pid, &bcd, &count);
  Log(std::string(tag) + "STDFUFILES_OpenExistingDFUFile", rc);
  if (rc != STDFUFILES_NOERROR) {
    run_.SetFailure(TErrorKind::kFile, file + ": wrong password, or not an encrypted DfuSe file (" +
                                      HandleSTDFUErrCode("STDFUFILES_OpenExistingDFUFile", rc) + ")");
    // A damaged plain file decrypts to nothing useful either: say what is wrong with it as it is.
    const DWORD plain = format == InputFormat::kOther ? PlainDfuseFault(platform::PathFromUtf8(file)) : DFU_FILE_NOERROR;
    if (plain != DFU_FILE_NOERROR) {
      host_.Log("No encrypted file either, the file fails the check of a plain DfuSe file:");
      Log("ParseDFU_File", plain);
      run_.SetFailure(TErrorKind::kFile, file + ": " + HandleSTDFUErrCode("ParseDFU_File", plain));
    }
    return 0;
  }
  HANDLE found = 0;
  for (int i = 0; i < count && !found; ++i) {
    HANDLE image = 0;
    const DWORD read = dfu_.STDFUFILES_ReadImageFromDFUFile(hFile, i, &image);
    if (!upgrade) Log(std::string(tag) + "STDFUFILES_ReadImageFromDFUFile", read);
    if (read != STDFUFILES_NOERROR) continue;
    BYTE alternate = 0;
    const DWORD alt = dfu_.STDFUFILES_GetImageAlternate(image, &alternate);
    Log(std::string(tag) + "STDFUFILES_GetImageAlternate", alt);
    if (alt != STDFUFILES_NOERROR) {
      dfu_.STDFUFILES_DestroyImage(&image);
      continue;
    }
    host_.Log(Format("Alt: %d", alternate));
    if (alternate == 0)
      found = image;
    else
      dfu_.STDFUFILES_DestroyImage(&image);
  }
  const DWORD closed = dfu_.STDFUFILES_CloseDFUFile(hFile);
  if (upgrade) Log(std::string(tag) + "STDFUFILES_CloseDFUFile", closed);
  if (!found) {
    host_.Log("Image not found");
    run_.SetFailure(TErrorKind::kFile, file + ": no image for alternate setting 0");
  }
  return found;
}

// Read in memory into the image a DfuSe file's target would give: no plain
// copy of the firmware is written.
HANDLE TFlashOperations::LoadConvertedImage(const std::string& file, InputFormat format, const char* tag) {
  Image image;
  std::string error;
  if (!ReadFirmwareInput(platform::PathFromUtf8(file), format, formats_.raw_address, image, error)) {
    host_.Log(file + ": " + error);
    run_.SetFailure(TErrorKind::kFile, file + ": " + error);
    return 0;
  }
  std::uint64_t bytes = 0;
  for (const auto& e : image.elements) bytes += e.data.size();
  const std::size_t elements = image.elements.size();
  host_.Log(Format("%s: %llu bytes in %zu element%s", formats_.raw_address ? "Raw binary" : InputFormatName(format),
                   static_cast<unsigned long long>(bytes), elements, elements == 1 ? "" : "s"));
  HANDLE found = 0;
  const DWORD rc = dfu_.CreateImageFromData(std::move(image), &found);
  Log(std::string(tag) + "CreateImageFromData", rc);
  if (rc != STDFUFILES_NOERROR) {
    run_.SetFailure(TErrorKind::kFile, file + ": " + HandleSTDFUErrCode("CreateImageFromData", rc));
    return 0;
  }
  host_.Log("Alt: 0");
  return found;
}

void TFlashOperations::Download(const std::string& file) {
  if (!Start(TOperationKind::kUpgrade)) return;
  if (!CheckSelection() || !CheckMapFor(OPERATION_UPGRADE, "Flash") || !FirmwareFileExists(file)) return;
  skip_report_ = {};
  flashed_start_.reset();
  HANDLE image = LoadFirmwareImage(file, "[U]", true);
  if (!image) return;
  const DWORD rc = dfu_.STDFUFILES_FilterImageForOperation(image, selection_.map.Data(), OPERATION_UPGRADE, kTrue);
  Log("[U]STDFUFILES_FilterImageForOperation", rc);
  if (rc != STDFUFILES_NOERROR) {
    FileFailure(file, "STDFUFILES_FilterImageForOperation", rc);
    dfu_.STDFUFILES_DestroyImage(&image);
    return;
  }
  DWORD elements = 0;
  if (dfu_.STDFUFILES_GetImageNbElement(image, &elements) == STDFUFILES_NOERROR) {
    for (DWORD i = 0; i < elements; ++i) {
      DFUIMAGEELEMENT e{};
      if (dfu_.STDFUFILES_GetImageElement(image, i, &e) == STDFUFILES_NOERROR)
        flashed_start_ = std::min(flashed_start_.value_or(e.dwAddress), e.dwAddress);
    }
  }
  if (!run_.Launch({OPERATION_UPGRADE, image, skip_unchanged_, true}, "[U]"))
    dfu_.STDFUFILES_DestroyImage(&image);  // not handed to an operation: ours to release
}

void TFlashOperations::Verify(const std::string& file) {
  if (!Start(TOperationKind::kVerify)) return;
  if (!CheckSelection() || !CheckMapFor(OPERATION_UPLOAD, "Verify") || !FirmwareFileExists(file)) return;
  HANDLE image = LoadFirmwareImage(file, "[V]", false);
  if (!image) return;
  const DWORD rc = dfu_.STDFUFILES_FilterImageForOperation(image, selection_.map.Data(), OPERATION_UPLOAD, kTrue);
  Log("[V]STDFUFILES_FilterImageForOperation", rc);
  if (rc != STDFUFILES_NOERROR) {
    FileFailure(file, "STDFUFILES_FilterImageForOperation", rc);
    dfu_.STDFUFILES_DestroyImage(&image);
    return;
  }
  HANDLE& reference = run_.Reference();
  if (reference) dfu_.STDFUFILES_DestroyImage(&reference);
  dfu_.STDFUFILES_DuplicateImage(image, &reference);
  bool launched = false;
  try {
    launched = run_.Launch({OPERATION_UPLOAD, image, false, true}, "[V]");
  } catch (...) {
    dfu_.STDFUFILES_DestroyImage(&reference);
    reference = 0;
    throw;
  }
  if (!launched) {
    dfu_.STDFUFILES_DestroyImage(&reference);
    reference = 0;
    dfu_.STDFUFILES_DestroyImage(&image);
  }
}

HANDLE TFlashOperations::MapImage(DWORD operation, const char* tag, const std::string* name) {
  const std::string t = tag;
  HANDLE image = 0;
  PMAPPING map = selection_.map.Data();
  DWORD rc = dfu_.STDFUFILES_CreateImageFromMapping(&image, map);
  Log(t + "STDFUFILES_CreateImageFromMapping", rc);
  if (rc != STDFUFILES_NOERROR) {
    run_.SetFailure(TErrorKind::kOther, HandleSTDFUErrCode("STDFUFILES_CreateImageFromMapping", rc));
    return 0;
  }
  if (name) {
    rc = dfu_.STDFUFILES_SetImageName(image, name->c_str());
    Log(t + "STDFUFILES_SetImageName", rc);
    if (rc != STDFUFILES_NOERROR) run_.SetFailure(TErrorKind::kOther, HandleSTDFUErrCode("STDFUFILES_SetImageName", rc));
  }
  if (rc == STDFUFILES_NOERROR) {
    rc = dfu_.STDFUFILES_FilterImageForOperation(image, map, operation, operation == OPERATION_ERASE ? 0 : kTrue);
    Log(t + "STDFUFILES_FilterImageForOperation", rc);
    if (rc != STDFUFILES_NOERROR)
      run_.SetFailure(TErrorKind::kOther, HandleSTDFUErrCode("STDFUFILES_FilterImageForOperation", rc));
  }
  if (rc == STDFUFILES_NOERROR) return image;
  dfu_.STDFUFILES_DestroyImage(&image);
  return 0;
}

void TFlashOperations::Upload(const std::string& chosen_file) {
  if (!Start(TOperationKind::kBackup)) return;
  // A device whose map has nothing to read would give an empty backup.
  if (MappingRead() && !CheckMapFor(OPERATION_UPLOAD, "Backup")) return;
  backup_file_ = chosen_file;
  // The file names the device that was read, whatever is selected by the time it is written.
  backup_identity_ = selection_.Identified() ? selection_.DeviceDesc : USB_DEVICE_DESCRIPTOR{};
  HANDLE image = MapImage(OPERATION_UPLOAD, "[B]", &backup_file_);
  if (image && !run_.Launch({OPERATION_UPLOAD, image, false, false}, "[B]")) dfu_.STDFUFILES_DestroyImage(&image);
}

void TFlashOperations::Erase() {
  if (!Start(TOperationKind::kErase)) return;
  if (!CheckSelection() || !CheckMapFor(OPERATION_ERASE, "Erase")) return;
  HANDLE image = MapImage(OPERATION_ERASE, "[E]", nullptr);
  if (image && !run_.Launch({OPERATION_ERASE, image, false, false}, "[E]")) dfu_.STDFUFILES_DestroyImage(&image);
}

void TFlashOperations::Leave(std::optional<DWORD> address) {
  if (!Start(TOperationKind::kLeave)) return;
  if (!CheckSelection()) return;
  if (!address) address = FirmwareStart(selection_.map);
  if (!address) {
    host_.Log("The device's memory map names no memory to start the firmware from; give its address");
    return;
  }
  leave_address_ = *address;
  host_.Log(Format("Leave DFU mode; the firmware starts at 0x%.8X", *address));
  run_.LaunchCommand(TDeviceCommand::kLeave, *address, "[L]");
}

void TFlashOperations::MassErase() {
  if (!Start(TOperationKind::kMassErase)) return;
  if (CheckSelection()) run_.LaunchCommand(TDeviceCommand::kMassErase, 0, "[M]");
}

void TFlashOperations::ReadUnprotect() {
  if (!Start(TOperationKind::kUnprotect)) return;
  if (CheckSelection()) run_.LaunchCommand(TDeviceCommand::kReadUnprotect, 0, "[R]");
}

void TFlashOperations::OperationCtlTimer() {
  const auto ended = run_.Poll();
  if (!ended) return;
  const DFUThreadContext& status = *ended;
  // A backup whose encryption failed still ends here, as a completed
  // operation, and its error is passed on once afterwards.
  std::exception_ptr error;
  switch (run_.Kind()) {
    case TOperationKind::kBackup:
      try {
        if (auto failure = CompleteBackup(dfu_, host_, Codec(), status.hImage, {backup_file_, backup_identity_});
            failure.Failed()) {
          run_.SetFailure(std::move(failure));
          run_.SetOutcome(TOutcome::kBackupFailed);
        }
      } catch (const std::exception& e) {
        run_.SetFailure(TErrorKind::kFile, e.what());
        run_.SetOutcome(TOutcome::kBackupFailed);
        error = std::current_exception();
      }
      break;
    case TOperationKind::kVerify:
      switch (CompareWithReference(dfu_, host_, status.hImage, run_.Reference())) {
        case TVerifyVerdict::kSame: break;
        case TVerifyVerdict::kDifferent: run_.SetOutcome(TOutcome::kVerifyDifferent); break;
        case TVerifyVerdict::kFailed:
          run_.SetOutcome(TOutcome::kVerifyFailed);
          run_.SetFailure(TErrorKind::kOther, "the data read could not be compared with the file");
          break;
      }
      break;
    case TOperationKind::kUpgrade:
      if (status.bSkipUnchanged) ReportSkipped(status);
      break;
    case TOperationKind::kLeave:
      host_.Log(Format("The device left DFU mode to start its firmware at 0x%.8X", leave_address_));
      break;
    case TOperationKind::kMassErase: host_.Log("Mass erase successful!"); break;
    case TOperationKind::kUnprotect: host_.Log("Read protection removed: the device erased its memory and resets"); break;
    case TOperationKind::kErase:
    case TOperationKind::kNone: break;
  }
  run_.Finish(status);
  if (error) std::rethrow_exception(error);
}

void TFlashOperations::ReportSkipped(const DFUThreadContext& status) {
  skip_report_.done = true;
  skip_report_.readBackRefused = status.bReadBackRefused != 0;
  skip_report_.planned = status.SectorsPlanned;
  skip_report_.skipped = status.SectorsSkipped;
  if (skip_report_.readBackRefused) host_.Log("The device cannot be read back: every sector was flashed");
  host_.Log(Format("Sectors unchanged, not flashed: %u of %u", static_cast<unsigned>(status.SectorsSkipped),
                   static_cast<unsigned>(status.SectorsPlanned)));
}

void TFlashOperations::CheckFirmwareFile(const std::string& file) {
  std::error_code ec;
  if (file.empty() || !fs::exists(platform::PathFromUtf8(file), ec) || fs::is_directory(platform::PathFromUtf8(file), ec)) return;
  TempFileGuard guard;
  try {
    fs::path checked = platform::PathFromUtf8(file);
    if (DetectInputFormat(platform::PathFromUtf8(file)) == InputFormat::kPlainDfuse) {
      host_.Log("Plain DfuSe file");
    } else {
      guard.path = platform::NewTempFirmwarePath();
      Codec().DecryptFile(guard.path, platform::PathFromUtf8(file));
      checked = guard.path;
    }
    WORD vid = 0, pid = 0, version = 0;
    DWORD crc = 0;
    const DWORD rc = ParseDFU_File(checked, vid, pid, version, crc);
    if (rc == DFU_FILE_NOERROR) {
      host_.Log(Format("VID/PID: 0x%.4X/0x%.4X", vid, pid));
      host_.Log(Format("Version: 0x%.4X", version));
      host_.Log(Format("CRC: 0x%.8X", crc));
    } else {
      Log("ParseDFU_File", rc);
    }
  } catch (const std::exception& e) {
    host_.Log(e.what());
  }
}

}  // namespace oskadi::ops
