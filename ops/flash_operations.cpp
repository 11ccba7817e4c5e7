#include "ops/flash_operations.h"


#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "codec/codec.h"
#include "dfuse/error_text.h"
#include "dfuse/file/file_check.h"
#include "dfuse/file/firmware_input.h"
#include "dfuse/file/file_scan.h"
#include "dfuse/result_codes.h"
#include "ops/failure_report.h"
#include "ops/format.h"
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

constexpr BOOL kTrue = -1;  // "all bits set", as the layer's flags are passed

// Called in a catch block.
std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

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

TFlashOperations::TFlashOperations(IDfuseLibrary& dfu, IOperationHost& host) : dfu_(dfu), host_(host) {}

TFlashOperations::~TFlashOperations() {
  std::error_code ec;
  if (!realDfu.empty()) fs::remove(realDfu, ec);
}

codec::TCodec& TFlashOperations::Codec() {
  if (!codec_) throw std::runtime_error("The firmware codec is not set up");
  return *codec_;
}

void TFlashOperations::LogResult(const std::string& func, DWORD code) { host_.Log(HandleSTDFUErrCode(func, code)); }

void TFlashOperations::SetFailure(TErrorKind kind, std::string message) {
  failure_ = {};
  failure_.kind = kind;
  failure_.message = std::move(message);
}

void TFlashOperations::SetLayerFailure(const std::string& func, DWORD code) {
  failure_ = dfu_.LastError();
  if (!failure_.Failed()) failure_.kind = TErrorKind::kOther;
  if (failure_.message.empty()) failure_.message = HandleSTDFUErrCode(func, code);
}

void TFlashOperations::SetSelection(TSelectedDevice selected) {
  selection_ = std::move(selected);
  DeviceDesc = selection_.Identified() ? selection_.DeviceDesc : USB_DEVICE_DESCRIPTOR{};
  m_MappingRead = selection_.Selected() && !selection_.map.Empty();
  m_pMapping = m_MappingRead ? selection_.map.Data() : nullptr;
  m_NbAlternates = m_MappingRead ? selection_.map.NbAlternates() : 0;
}

bool TFlashOperations::CheckSelection() {
  if (!host_.SelectedDeviceLink()) {
    host_.Log("No device selected");
    SetFailure(TErrorKind::kOther, "no device selected");
    return false;
  }
  if (!m_MappingRead || !m_pMapping) {
    // Fitting an image to a map that was never read would hand the layer garbage.
    host_.Log("The memory map of the selected device could not be read; select the device again");
    SetFailure(TErrorKind::kOther, "the memory map of the device could not be read");
    return false;
  }
  return true;
}

bool TFlashOperations::CheckMapFor(DWORD operation, const char* action) {
  if (!m_pMapping) return CheckSelection();
  const BYTE right = operation == OPERATION_UPLOAD ? BIT_READABLE : operation == OPERATION_ERASE ? BIT_ERASABLE
                                                                                                : BIT_WRITEABLE;
  const TMapping& m = *m_pMapping;
  for (DWORD i = 0; i < m.NbSectors && m.pSectors; ++i)
    if (m.pSectors[i].dwSectorSize != 0 && (m.pSectors[i].bSectorType & right) == right) return true;
  // The layer's note on this alternate's layout string, if it had one.
  const std::string alt = "alternate " + std::to_string(m.nAlternate);
  std::string note;
  const std::string& notes = selection_.mapNotes;
  if (const auto at = notes.find(alt + ": "); at != std::string::npos) {
    const auto from = at + alt.size() + 2;
    note = notes.substr(from, notes.find(';', from) - from);
  }
  std::string why;
  if (!note.empty())
    why = "the memory layout of " + alt + " could not be parsed (" + note + ")";
  else if (m.NbSectors == 0)
    why = alt + " describes no memory";
  else
    why = alt + " has no " +
          (right == BIT_READABLE ? "readable" : right == BIT_ERASABLE ? "erasable" : "writeable") + " sector";
  host_.Log(std::string(action) + " refused: " + why);
  SetFailure(TErrorKind::kOther, why);
  outcome_ = TOutcome::kNotLaunched;
  launch_refused_ = false;
  return false;
}

// Measured against the device before the file is loaded: memory follows what
// the device can take, not what a file claims.
bool TFlashOperations::FitsDeviceMemory(const fs::path& plain, const char* action) {
  TDfuFileScan scan;
  // One that cannot be read is left to the layer, which says so.
  if (ScanDfuFile(plain, scan) != STDFUFILES_NOERROR) return true;
  const TDeviceMap& map = selection_.map;
  std::uint64_t total = 0;
  for (DWORD a = 0; a < map.NbAlternates(); ++a)
    for (DWORD i = 0; i < map[a].NbSectors && map[a].pSectors; ++i) total += map[a].pSectors[i].dwSectorSize;
  for (const auto& t : scan.Targets()) {
    std::uint64_t memory = total;  // an alternate the device lacks: its whole memory at most
    for (DWORD a = 0; a < map.NbAlternates(); ++a) {
      if (map[a].nAlternate != t.alternate) continue;
      memory = 0;
      for (DWORD i = 0; i < map[a].NbSectors && map[a].pSectors; ++i) memory += map[a].pSectors[i].dwSectorSize;
    }
    if (t.bytes > memory) {
      const std::string why = Format("the file's image for alternate %d holds %llu bytes, more than the %llu bytes "
                                     "of the device's memory",
                                     t.alternate, static_cast<unsigned long long>(t.bytes),
                                     static_cast<unsigned long long>(memory));
      host_.Log(std::string(action) + " refused: " + why);
      SetFailure(TErrorKind::kOther, why);
      return false;
    }
  }
  return true;
}

bool TFlashOperations::FirmwareFileExists(const std::string& file) {
  std::error_code ec;
  if (!file.empty() && fs::exists(platform::PathFromUtf8(file), ec) && !fs::is_directory(platform::PathFromUtf8(file), ec)) return true;
  host_.Log("DFU File " + host_.DisplayName(file) + " not found");
  SetFailure(TErrorKind::kFile, file + ": no such file");
  return false;
}

std::string TFlashOperations::PlainBackupName(const std::string& chosen) {
  const fs::path p = platform::PathFromUtf8(chosen);
  const std::string name = platform::PathText(p.filename());
  const auto dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  return platform::PathText(p.parent_path() / platform::PathFromUtf8(stem + ".oskadi.dfu"));
}

bool TFlashOperations::Launch(DWORD operation, HANDLE image, const char* tag, bool log_handle) {
  const auto link = host_.SelectedDeviceLink();
  DFUThreadContext context{};
  context.DfuGUID = DFU_GUID;
  context.AppGUID = APP_GUID;
  context.Operation = operation;
  if (operation == OPERATION_UPGRADE || operation == OPERATION_ERASE) context.bDontSendFFTransfersForUpgrade = kTrue;
  if (operation == OPERATION_UPGRADE && skip_unchanged_) context.bSkipUnchanged = kTrue;
  std::strncpy(context.szDevLink, link ? link->c_str() : "", MAX_PATH - 1);
  context.hImage = image;
  const DWORD rc = dfu_.STDFUPRT_LaunchOperation(&context, &m_OperationCode);
  launch_refused_ = rc != STDFUPRT_NOERROR;
  if (log_handle) host_.Log(Format("hImage: %.8X", image));
  LogResult(std::string(tag) + "STDFUPRT_LaunchOperation", rc);
  return Launched(rc, context);
}

bool TFlashOperations::LaunchCommand(IDfuseLibrary::TDeviceCommand command, DWORD address, const char* tag) {
  const auto link = host_.SelectedDeviceLink();
  DFUThreadContext context{};
  context.DfuGUID = DFU_GUID;
  context.AppGUID = APP_GUID;
  context.Operation = command == IDfuseLibrary::TDeviceCommand::kLeave ? OPERATION_RETURN : OPERATION_ERASE;
  std::strncpy(context.szDevLink, link ? link->c_str() : "", MAX_PATH - 1);
  const DWORD rc = dfu_.LaunchDeviceCommand(&context, command, address, &m_OperationCode);
  launch_refused_ = rc != STDFUPRT_NOERROR;
  LogResult(std::string(tag) + "LaunchDeviceCommand", rc);
  return Launched(rc, context);
}

bool TFlashOperations::Launched(DWORD rc, DFUThreadContext& context) {
  if (rc != STDFUPRT_NOERROR) {
    SetLayerFailure("STDFUPRT_LaunchOperation", rc);
    m_OperationCode = 0;
    context.ErrorCode = rc;
    HandleError(context);
    outcome_ = TOutcome::kNotLaunched;
    return false;
  }
  outcome_ = TOutcome::kRunning;
  // Locked at once: a second click before the next tick must find nothing to press.
  host_.LockControls();
  return true;
}

bool TFlashOperations::RefuseWhileBusy() {
  if (!Busy()) return false;
  host_.Log("An operation is still running; wait for its end or press Abort");
  return true;
}

HANDLE TFlashOperations::LoadFirmwareImage(const std::string& file, const fs::path& temp, const char* tag,
                                          bool upgrade) {
  const InputFormat format = DetectInputFormat(platform::PathFromUtf8(file));
  if (formats_.raw_address || (formats_.others && (format == InputFormat::kIntelHex || format == InputFormat::kElf)))
    return LoadConvertedImage(file, format, tag);
  // A plain file is read as it is; anything else is taken for an encrypted one.
  fs::path dfu_file = platform::PathFromUtf8(file);
  if (format == InputFormat::kPlainDfuse) {
    host_.Log("Plain DfuSe file");
  } else {
    std::error_code ec;
    fs::remove(temp, ec);
    try {
      Codec().DecryptFile(temp, platform::PathFromUtf8(file));
    } catch (const std::exception& e) {
      SetFailure(TErrorKind::kFile, e.what());
      throw;
    }
    dfu_file = temp;
  }
  if (!FitsDeviceMemory(dfu_file, upgrade ? "Flash" : "Verify")) return 0;
  HANDLE hFile = 0;
  WORD vid = 0, pid = 0, bcd = 0;
  BYTE count = 0;
  const DWORD rc = dfu_.STDFUFILES_OpenExistingDFUFile(platform::PathText(dfu_file).c_str(), &hFile, &vid, &pid, &bcd, &count);
  LogResult(std::string(tag) + "STDFUFILES_OpenExistingDFUFile", rc);
  if (rc != STDFUFILES_NOERROR) {
    SetFailure(TErrorKind::kFile, file + ": wrong password, or not an encrypted DfuSe file (" +
                                      HandleSTDFUErrCode("STDFUFILES_OpenExistingDFUFile", rc) + ")");
    // A damaged plain file decrypts to nothing useful either: say what is wrong with it as it is.
    const DWORD plain = format == InputFormat::kOther ? PlainDfuseFault(platform::PathFromUtf8(file)) : DFU_FILE_NOERROR;
    if (plain != DFU_FILE_NOERROR) {
      host_.Log("No encrypted file either, the file fails the check of a plain DfuSe file:");
      LogResult("ParseDFU_File", plain);
      SetFailure(TErrorKind::kFile, file + ": " + HandleSTDFUErrCode("ParseDFU_File", plain));
    }
    return 0;
  }
  HANDLE found = 0;
  for (int i = 0; i < count && !found; ++i) {
    HANDLE image = 0;
    const DWORD read = dfu_.STDFUFILES_ReadImageFromDFUFile(hFile, i, &image);
    if (!upgrade) LogResult(std::string(tag) + "STDFUFILES_ReadImageFromDFUFile", read);
    if (read != STDFUFILES_NOERROR) continue;
    BYTE alternate = 0;
    const DWORD alt = dfu_.STDFUFILES_GetImageAlternate(image, &alternate);
    LogResult(std::string(tag) + "STDFUFILES_GetImageAlternate", alt);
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
  if (upgrade) LogResult(std::string(tag) + "STDFUFILES_CloseDFUFile", closed);
  if (!found) {
    host_.Log("Image not found");
    SetFailure(TErrorKind::kFile, file + ": no image for alternate setting 0");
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
    SetFailure(TErrorKind::kFile, file + ": " + error);
    return 0;
  }
  std::uint64_t bytes = 0;
  for (const auto& e : image.elements) bytes += e.data.size();
  const std::size_t elements = image.elements.size();
  host_.Log(Format("%s: %llu bytes in %zu element%s", formats_.raw_address ? "Raw binary" : InputFormatName(format),
                   static_cast<unsigned long long>(bytes), elements, elements == 1 ? "" : "s"));
  HANDLE found = 0;
  const DWORD rc = dfu_.CreateImageFromData(std::move(image), &found);
  LogResult(std::string(tag) + "CreateImageFromData", rc);
  if (rc != STDFUFILES_NOERROR) {
    SetFailure(TErrorKind::kFile, file + ": " + HandleSTDFUErrCode("CreateImageFromData", rc));
    return 0;
  }
  host_.Log("Alt: 0");
  return found;
}

void TFlashOperations::Download(const std::string& file) {
  if (RefuseWhileBusy()) return;
  failure_ = {};
  if (!CheckSelection()) return;
  if (!CheckMapFor(OPERATION_UPGRADE, "Flash")) return;
  if (!FirmwareFileExists(file)) return;
  outcome_ = TOutcome::kNotLaunched;
  launch_refused_ = false;
  skip_report_ = {};
  realDfu = platform::NewTempFirmwarePath();
  TempFileGuard guard{realDfu};
  HANDLE image = LoadFirmwareImage(file, realDfu, "[U]", true);
  if (!image) return;
  const DWORD rc = dfu_.STDFUFILES_FilterImageForOperation(image, m_pMapping, OPERATION_UPGRADE, kTrue);
  LogResult("[U]STDFUFILES_FilterImageForOperation", rc);
  if (rc != STDFUFILES_NOERROR)
    SetFailure(TErrorKind::kFile, file + ": " + HandleSTDFUErrCode("STDFUFILES_FilterImageForOperation", rc));
  flashed_start_.reset();
  DWORD elements = 0;
  if (rc == STDFUFILES_NOERROR && dfu_.STDFUFILES_GetImageNbElement(image, &elements) == STDFUFILES_NOERROR) {
    for (DWORD i = 0; i < elements; ++i) {
      DFUIMAGEELEMENT e{};
      if (dfu_.STDFUFILES_GetImageElement(image, i, &e) == STDFUFILES_NOERROR)
        flashed_start_ = std::min(flashed_start_.value_or(e.dwAddress), e.dwAddress);
    }
  }
  kind_ = TKind::kUpgrade;
  if (rc != STDFUFILES_NOERROR || !Launch(OPERATION_UPGRADE, image, "[U]", true))
    dfu_.STDFUFILES_DestroyImage(&image);  // not handed to an operation: ours to release
}

void TFlashOperations::Verify(const std::string& file) {
  if (RefuseWhileBusy()) return;
  failure_ = {};
  if (!CheckSelection()) return;
  if (!CheckMapFor(OPERATION_UPLOAD, "Verify")) return;
  if (!FirmwareFileExists(file)) return;
  outcome_ = TOutcome::kNotLaunched;
  launch_refused_ = false;
  TempFileGuard guard{platform::NewTempFirmwarePath()};
  HANDLE image = LoadFirmwareImage(file, guard.path, "[V]", false);
  if (!image) return;
  if (m_BufferedImage) dfu_.STDFUFILES_DestroyImage(&m_BufferedImage);
  const DWORD rc = dfu_.STDFUFILES_FilterImageForOperation(image, m_pMapping, OPERATION_UPLOAD, kTrue);
  LogResult("[V]STDFUFILES_FilterImageForOperation", rc);
  if (rc != STDFUFILES_NOERROR) {
    SetFailure(TErrorKind::kFile, file + ": " + HandleSTDFUErrCode("STDFUFILES_FilterImageForOperation", rc));
    dfu_.STDFUFILES_DestroyImage(&image);
    return;
  }
  dfu_.STDFUFILES_DuplicateImage(image, &m_BufferedImage);
  bool launched = false;
  try {
    kind_ = TKind::kVerify;
    launched = Launch(OPERATION_UPLOAD, image, "[V]", true);
  } catch (...) {
    dfu_.STDFUFILES_DestroyImage(&m_BufferedImage);
    m_BufferedImage = 0;
    throw;
  }
  if (!launched) {
    dfu_.STDFUFILES_DestroyImage(&m_BufferedImage);
    m_BufferedImage = 0;
    dfu_.STDFUFILES_DestroyImage(&image);
  }
}

void TFlashOperations::Upload(const std::string& chosen_file) {
  if (RefuseWhileBusy()) return;
  failure_ = {};
  // A device whose map has nothing to read would give an empty backup.
  if (m_pMapping && !CheckMapFor(OPERATION_UPLOAD, "Backup")) return;
  m_UpFileName = chosen_file;
  outcome_ = TOutcome::kNotLaunched;
  launch_refused_ = false;
  HANDLE image = 0;
  DWORD rc = dfu_.STDFUFILES_CreateImageFromMapping(&image, m_pMapping);
  LogResult("[B]STDFUFILES_CreateImageFromMapping", rc);
  if (rc != STDFUFILES_NOERROR) {
    SetFailure(TErrorKind::kOther, HandleSTDFUErrCode("STDFUFILES_CreateImageFromMapping", rc));
    return;
  }
  rc = dfu_.STDFUFILES_SetImageName(image, m_UpFileName.c_str());
  LogResult("[B]STDFUFILES_SetImageName", rc);
  if (rc != STDFUFILES_NOERROR) {
    SetFailure(TErrorKind::kOther, HandleSTDFUErrCode("STDFUFILES_SetImageName", rc));
  } else {
    rc = dfu_.STDFUFILES_FilterImageForOperation(image, m_pMapping, OPERATION_UPLOAD, kTrue);
    LogResult("[B]STDFUFILES_FilterImageForOperation", rc);
    if (rc != STDFUFILES_NOERROR)
      SetFailure(TErrorKind::kOther, HandleSTDFUErrCode("STDFUFILES_FilterImageForOperation", rc));
  }
  kind_ = TKind::kBackup;
  // The file names the device that was read, whatever is selected by the time it is written.
  backup_identity_ = DeviceDesc;
  if (rc != STDFUFILES_NOERROR || !Launch(OPERATION_UPLOAD, image, "[B]", false))
    dfu_.STDFUFILES_DestroyImage(&image);
}

void TFlashOperations::Erase() {
  if (RefuseWhileBusy()) return;
  failure_ = {};
  if (!CheckSelection()) return;
  if (!CheckMapFor(OPERATION_ERASE, "Erase")) return;
  outcome_ = TOutcome::kNotLaunched;
  launch_refused_ = false;
  HANDLE image = 0;
  DWORD rc = dfu_.STDFUFILES_CreateImageFromMapping(&image, m_pMapping);
  LogResult("[E]STDFUFILES_CreateImageFromMapping", rc);
  if (rc != STDFUFILES_NOERROR) {
    SetFailure(TErrorKind::kOther, HandleSTDFUErrCode("STDFUFILES_CreateImageFromMapping", rc));
    return;
  }
  rc = dfu_.STDFUFILES_FilterImageForOperation(image, m_pMapping, OPERATION_ERASE, 0);
  LogResult("[E]STDFUFILES_FilterImageForOperation", rc);
  if (rc != STDFUFILES_NOERROR)
    SetFailure(TErrorKind::kOther, HandleSTDFUErrCode("STDFUFILES_FilterImageForOperation", rc));
  kind_ = TKind::kErase;
  if (rc != STDFUFILES_NOERROR || !Launch(OPERATION_ERASE, image, "[E]", false)) dfu_.STDFUFILES_DestroyImage(&image);
}

void TFlashOperations::Leave(std::optional<DWORD> address) {
  if (RefuseWhileBusy()) return;
  if (!CheckSelection()) return;
  outcome_ = TOutcome::kNotLaunched;
  launch_refused_ = false;
  if (!address) {
    for (DWORD a = 0; a < m_NbAlternates; ++a) {
      const TMapping& m = m_pMapping[a];
      if (m.nAlternate != 0 || !m.pSectors) continue;
      for (DWORD i = 0; i < m.NbSectors; ++i)
        address = std::min(address.value_or(m.pSectors[i].dwStartAddress), m.pSectors[i].dwStartAddress);
    }
  }
  if (!address) {
    host_.Log("The device's memory map names no memory to start the firmware from; give its address");
    return;
  }
  leave_address_ = *address;
  host_.Log(Format("Leave DFU mode; the firmware starts at 0x%.8X", *address));
  kind_ = TKind::kLeave;
  LaunchCommand(IDfuseLibrary::TDeviceCommand::kLeave, *address, "[L]");
}

void TFlashOperations::MassErase() {
  if (RefuseWhileBusy()) return;
  if (!CheckSelection()) return;
  outcome_ = TOutcome::kNotLaunched;
  launch_refused_ = false;
  kind_ = TKind::kMassErase;
  LaunchCommand(IDfuseLibrary::TDeviceCommand::kMassErase, 0, "[M]");
}

void TFlashOperations::ReadUnprotect() {
  if (RefuseWhileBusy()) return;
  if (!CheckSelection()) return;
  outcome_ = TOutcome::kNotLaunched;
  launch_refused_ = false;
  kind_ = TKind::kUnprotect;
  LaunchCommand(IDfuseLibrary::TDeviceCommand::kReadUnprotect, 0, "[R]");
}

void TFlashOperations::Abort() {
  DFUThreadContext record{};
  const DWORD rc = dfu_.STDFUPRT_StopOperation(m_OperationCode, &record);
  LogResult("[A]STDFUPRT_StopOperation", rc);
  // A refused stop (no operation running) filled nothing: there is nothing to release.
  if (rc != STDFUPRT_NOERROR) return;
  HANDLE image = record.hImage;
  if (!DeviceCommand(kind_)) LogResult("[A]STDFUFILES_DestroyImage", dfu_.STDFUFILES_DestroyImage(&image));
  if (record.Operation == OPERATION_UPLOAD && m_BufferedImage) {
    LogResult("[A]STDFUFILES_DestroyImage", dfu_.STDFUFILES_DestroyImage(&m_BufferedImage));
    m_BufferedImage = 0;
  }
  stopping_code_ = m_OperationCode;
  m_OperationCode = 0;
  kind_ = TKind::kNone;
  outcome_ = TOutcome::kAborted;
}

bool TFlashOperations::StopFinished() {
  if (!stopping_code_) return true;
  bool idle = true;
  if (!dfu_.OperationEnded(stopping_code_, &idle)) return false;
  stopping_code_ = 0;
  if (!idle) host_.Log("The device did not return to dfuIDLE; unplug it and plug it in again before the next operation");
  return true;
}

void TFlashOperations::OperationCtlTimer() {
  DFUThreadContext status{};
  if (m_OperationCode == 0) {
    if (!StopFinished()) {
      host_.LockControlsWhileStopping();
      return;
    }
    host_.UnlockControls();
    return;
  }
  host_.LockControls();
  const DWORD rc = dfu_.STDFUPRT_GetOperationStatus(m_OperationCode, &status);
  if (rc == STDFUPRT_NOERROR) {
    const std::uint64_t size = dfu_.STDFUFILES_GetImageSize(status.hImage);
    const std::uint64_t done = static_cast<std::uint64_t>(status.Percent) * size / 100;
    host_.ShowProgress(status.Percent, status.Operation == OPERATION_ERASE || DeviceCommand(kind_)
                                           ? std::string()
                                           : Format("%llu of %llu bytes", static_cast<unsigned long long>(done),
                                                    static_cast<unsigned long long>(size)));
    if (status.Percent != 100) return;

    // Completion. A backup whose encryption failed still ends here, as a
    // completed operation, and its error is passed on once afterwards.
    std::exception_ptr error;
    outcome_ = TOutcome::kCompleted;
    if (kind_ == TKind::kBackup) {
      try {
        BackupCompletion(status.hImage);
      } catch (...) {
        error = std::current_exception();
        outcome_ = TOutcome::kBackupFailed;
      }
    } else if (kind_ == TKind::kVerify) {
      VerifyCompletion(status.hImage);
      if (outcome_ == TOutcome::kVerifyFailed)
        SetFailure(TErrorKind::kOther, "the data read could not be compared with the file");
    } else if (status.Operation == OPERATION_UPGRADE) {
      std::error_code ec;
      if (!realDfu.empty()) fs::remove(realDfu, ec);
      if (status.bSkipUnchanged) ReportSkipped(status);
    } else if (kind_ == TKind::kLeave) {
      host_.Log(Format("The device left DFU mode to start its firmware at 0x%.8X", leave_address_));
    } else if (kind_ == TKind::kMassErase) {
      host_.Log("Mass erase successful!");
    } else if (kind_ == TKind::kUnprotect) {
      host_.Log("Read protection removed: the device erased its memory and resets");
    }
    if (!DeviceCommand(kind_)) {
      if (status.Operation != OPERATION_ERASE) host_.Log(Format("Size: %llu", static_cast<unsigned long long>(size)));
      HANDLE image = status.hImage;
      LogResult("[F]STDFUFILES_DestroyImage", dfu_.STDFUFILES_DestroyImage(&image));
    }
    m_OperationCode = 0;
    kind_ = TKind::kNone;
    host_.UnlockControls();
    if (error) std::rethrow_exception(error);
    return;
  }

  // Read before the next call of the layer replaces it.
  SetLayerFailure("STDFUPRT_GetOperationStatus", rc);
  if (!failure_.statusKnown) {
    failure_.statusKnown = true;  // the last status the device reported
    failure_.bStatus = status.LastDFUStatus.bStatus;
    failure_.bState = status.LastDFUStatus.bState;
  }
  LogResult("[!]STDFUPRT_GetOperationStatus", rc);
  const DWORD stop = dfu_.STDFUPRT_StopOperation(m_OperationCode, &status);
  LogResult("[!]STDFUPRT_StopOperation", stop);
  if (status.Operation == OPERATION_UPLOAD && m_BufferedImage) {
    LogResult("[!]STDFUFILES_DestroyImage", dfu_.STDFUFILES_DestroyImage(&m_BufferedImage));
    m_BufferedImage = 0;
  }
  HANDLE image = status.hImage;
  if (!DeviceCommand(kind_)) LogResult("[!]STDFUFILES_DestroyImage", dfu_.STDFUFILES_DestroyImage(&image));
  m_OperationCode = 0;
  kind_ = TKind::kNone;
  outcome_ = TOutcome::kFailed;
  if (status.ErrorCode == STDFUPRT_UNSUPPORTEDFEATURE)
    host_.Log("The feature is not supported by this firmware.");
  else
    HandleError(status);
}

// The plain backup lives in the private folder, made there for its owner
// alone; the layer keeps that mode when it writes the file. Only the
// encrypted file goes beside the chosen name, and only once complete.
void TFlashOperations::BackupCompletion(HANDLE image) {
  TempFileGuard guard{platform::NewTempFirmwareFile()};
  const std::string plain = platform::PathText(guard.path);
  const auto failed = [this](const char* call, DWORD rc) {
    LogResult(call, rc);
    if (rc == STDFUFILES_NOERROR) return false;
    // The code alone says "File general error"; the system's reason says what to do.
    const std::string why = dfu_.LastFileErrorText();
    if (!why.empty()) host_.Log(why);
    SetFailure(TErrorKind::kFile, why.empty() ? HandleSTDFUErrCode(call + 3, rc) : why);
    outcome_ = TOutcome::kBackupFailed;
    return true;
  };
  HANDLE file = 0;
  if (failed("[B]STDFUFILES_CreateNewDFUFile",
             dfu_.STDFUFILES_CreateNewDFUFile(plain.c_str(), &file, backup_identity_.idVendor,
                                              backup_identity_.idProduct, backup_identity_.bcdDevice)))
    return;
  if (failed("[B]STDFUFILES_AppendImageToDFUFile", dfu_.STDFUFILES_AppendImageToDFUFile(file, image))) {
    dfu_.STDFUFILES_CloseDFUFile(file);  // releases the handle; what it writes goes with the guard
    return;
  }
  if (failed("[B]STDFUFILES_CloseDFUFile", dfu_.STDFUFILES_CloseDFUFile(file))) return;
  try {
    Codec().EncryptFile(plain, platform::PathFromUtf8(m_UpFileName));
  } catch (...) {
    SetFailure(TErrorKind::kFile, CurrentExceptionText());
    // The device's bytes are all the user has: keep them rather than lose them.
    try {
      host_.Log("Backup not encrypted; the device's memory is kept in " +
                host_.DisplayName(platform::PathText(KeepPlainBackup(guard.path))));
    } catch (const std::exception& e) {
      host_.Log("Backup not encrypted, and the device's memory could not be kept: " + host_.DisplayName(e.what()));
    }
    throw;
  }
}

// Under a name that did not exist before: beside the chosen name where the
// user will look, else in the private folder, never over anything.
fs::path TFlashOperations::KeepPlainBackup(const fs::path& plain) {
  const fs::path first = platform::PathFromUtf8(PlainBackupName(m_UpFileName));
  const std::string name = platform::PathText(first.filename());
  const std::string stem = name.substr(0, name.size() - 4);  // ".dfu"
  try {
    for (int n = 1; n <= 99; ++n) {
      const fs::path kept = n == 1 ? first : first.parent_path() / platform::PathFromUtf8(stem + "-" + std::to_string(n) + ".dfu");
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

void TFlashOperations::VerifyCompletion(HANDLE image) {
  bool success = true, different = false;
  DWORD count = 0;
  const DWORD rc = dfu_.STDFUFILES_GetImageNbElement(image, &count);
  LogResult("[V]STDFUFILES_GetImageNbElement", rc);
  if (rc != STDFUFILES_NOERROR) {
    host_.Log("Unable to get elements from read image...");
    success = false;
    count = 0;
  }
  for (DWORD i = 0; i < count && !different; ++i) {
    DFUIMAGEELEMENT read{}, reference{};
    if (dfu_.STDFUFILES_GetImageElement(image, i, &read) != STDFUFILES_NOERROR) {
      host_.Log("Unable to get data from read image...");
      success = false;
      break;
    }
    std::vector<BYTE> read_bytes(read.dwDataLength), reference_bytes(read.dwDataLength);
    read.Data = read_bytes.data();
    DWORD r = dfu_.STDFUFILES_GetImageElement(image, i, &read);
    LogResult("[V][D]STDFUFILES_GetImageElement", r);
    if (r != STDFUFILES_NOERROR) {
      host_.Log("Unable to get data from read image...");
      success = false;
      break;
    }
    reference.Data = reference_bytes.data();
    reference.dwDataLength = static_cast<DWORD>(reference_bytes.size());
    r = dfu_.STDFUFILES_GetImageElement(m_BufferedImage, i, &reference);
    LogResult("[V][S]STDFUFILES_GetImageElement", r);
    if (r != STDFUFILES_NOERROR) {
      host_.Log("Unable to get data from source image...");
      success = false;
      break;
    }
    // Both copies were fitted to the same map, so their lengths agree; the
    // buffers are sized by the read element either way, and a shorter
    // reference counts as a difference where it ends.
    const std::size_t n = std::min<std::size_t>(read.dwDataLength, reference.dwDataLength);
    std::size_t j = 0;
    while (j < n && read_bytes[j] == reference_bytes[j]) ++j;
    if (j < read_bytes.size() && (j < n || reference.dwDataLength != read.dwDataLength)) {
      different = true;
      host_.Log("Reading successful, but data not matched.");
      host_.Log(Format("First difference at address 0x%.8X: \r\nFile byte is 0x%.2X.\r\nDevice byte is 0x%.2X.",
                       reference.dwAddress + static_cast<DWORD>(j), reference_bytes[j], read_bytes[j]));
    }
  }
  LogResult("[V][S]STDFUFILES_DestroyImage", dfu_.STDFUFILES_DestroyImage(&m_BufferedImage));
  m_BufferedImage = 0;
  if (success && !different) host_.Log("Verify successful!");
  outcome_ = !success ? TOutcome::kVerifyFailed : different ? TOutcome::kVerifyDifferent : TOutcome::kCompleted;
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

void TFlashOperations::HandleError(const DFUThreadContext& context) {
  const FailureReport r = BuildFailureReport(context, m_CurrentTarget);
  host_.Log(r.headline);
  host_.Log(r.report);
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
      LogResult("ParseDFU_File", rc);
    }
  } catch (const std::exception& e) {
    host_.Log(e.what());
  }
}

}  // namespace oskadi::ops
