/*
 * Prepares and starts the operations on the selected device, then completes each one once it has
 * ended. Each public operation first claims the run through Start and checks the selection and its
 * map. It then builds a layer image handle from the firmware or from the map and passes it to
 * run_.Launch; the handle is destroyed here only when Launch declines it. OperationCtlTimer polls
 * the run and, once an operation has ended, does that kind's completion before calling Finish. A
 * firmware file is read once into firmware_, which CheckFirmwareFile, FirmwareFor and
 * FirmwareImage all share. Failures go to run_ as kFile when the file or output is at fault and as
 * kOther when the device or its map is.
 */
#include "ops/flash_operations.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "codec/codec.h"
#include "dfuse/error_text.h"
#include "dfuse/file/firmware_input.h"
#include "dfuse/plan.h"
#include "dfuse/sector.h"
#include "dfuse/result_codes.h"
#include "dfuse/sector.h"
#include "ops/backup_completion.h"
#include "ops/format.h"
#include "ops/map_checks.h"
#include "ops/verify_completion.h"
#include "platform/atomic_file.h"
#include "platform/file_error.h"
#include "platform/text.h"

namespace oskadi::ops {

using namespace dfuse;
namespace fs = std::filesystem;

// The text must be 38 characters: two braces, four dashes at positions 9, 14, 19 and 24, and 32
// hex digits in groups of 8, 4, 4, 4 and 12. The fourth group fills Data4[0..1] and the last group
// fills Data4[2..7], most significant byte first. For example, "A643" gives Data4[0] = 0xA6 and
// Data4[1] = 0x43.
bool ParseGuid(std::string_view t, dfuse::GUID& out) {
  // {8-4-4-4-12}
  if (t.size() != 38 || t.front() != '{' || t.back() != '}') return false;
  // Accepts upper- and lower-case digits, and rejects any other character. Twelve digits need only
  // 48 bits, so the 64-bit accumulator cannot overflow.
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
  // For i = 0 the shift is 40, which takes the group's first two digits. For i = 5 the shift is 0,
  // which takes its last two.
  for (int i = 0; i < 6; ++i) out.Data4[2 + i] = static_cast<std::uint8_t>(e >> (8 * (5 - i)));
  return true;
}

// The three public references bind into run_. This works only because run_ is declared first and
// is therefore constructed before them.
TFlashOperations::TFlashOperations(IDfuseLibrary& dfu, IOperationHost& host)
    : run_(dfu, host),
      m_OperationCode(run_.Code()),
      m_BufferedImage(run_.Reference()),
      DFU_GUID(run_.dfuGuid),
      dfu_(dfu),
      host_(host) {}

TFlashOperations::~TFlashOperations() = default;

// Firmware loading and backup completion both go through here, so they throw until SetCodec has
// supplied a codec.
codec::TCodec& TFlashOperations::Codec() {
  if (!codec_) throw std::runtime_error("The firmware codec is not set up");
  return *codec_;
}

// A missing device is checked before a missing map, so only the first of the two problems is
// logged. Both cases set a kOther failure.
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
  // With no map read, CheckSelection logs which of the two checks failed and returns false either
  // way.
  if (!MappingRead()) return CheckSelection();
  // Only the first map entry's alternate is judged. The layout note recorded for that alternate,
  // if there is one, gives MapRefusal its reason; otherwise an empty reason is passed.
  const BYTE first = selection_.map[0].nAlternate;
  const auto& notes = selection_.layoutNotes;
  const auto note = std::find_if(notes.begin(), notes.end(), [&](const TMapNote& n) { return n.alternate == first; });
  const auto why = MapRefusal(selection_.map, operation, note == notes.end() ? std::string() : note->reason);
  if (!why) return true;
  host_.Log(std::string(action) + " refused: " + *why);
  run_.SetFailure(TErrorKind::kOther, *why);
  // Marks the run as refused before launch, as distinct from one that failed on the device.
  run_.SetOutcome(TOutcome::kNotLaunched);
  return false;
}

// An empty name, a missing path and a directory all count as "not found". Passing the error_code
// keeps the filesystem calls from throwing.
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

// Writing over the settings file is refused before the device is read, so a long backup cannot end
// by destroying it.
bool TFlashOperations::OutputAllowed(const std::string& file) {
  const fs::path path = platform::PathFromUtf8(file);
  fs::path final;
  try {
    final = platform::ResolveOutputPath(path);
  } catch (const platform::FileError&) {
    // A path that cannot be resolved is let through here. It fails later, where the backup is
    // written.
    return true;  // the output's own trouble is told where it is written
  }
  try {
    platform::RefuseSettingsFile(path, final);
    return true;
  } catch (const platform::FileError& e) {
    // Refused before the device is read: the settings file would be lost.
    host_.Log(e.what());
    run_.SetFailure(TErrorKind::kFile, e.what());
    return false;
  }
}

// Only logs; no failure is set for a refused start.
bool TFlashOperations::RefuseWhileBusy() {
  if (!Busy()) return false;
  host_.Log("An operation is still running; wait for its end or press Abort");
  return true;
}

// Begin runs before any of the caller's checks, so the failures those checks set are recorded on
// this run.
bool TFlashOperations::Start(TOperationKind kind) {
  if (RefuseWhileBusy()) return false;
  run_.Begin(kind);
  return true;
}

// The load is held through a const shared_ptr. A caller still holding an earlier load keeps it
// intact when firmware_ is replaced.
std::shared_ptr<const TFirmwareLoad> TFlashOperations::FirmwareFor(const std::string& file) {
  // Read once per file: again only when it is another file, or changed on disk.
  if (!firmware_ || firmware_->firmware.file != file || FileChanged(firmware_->firmware))
    firmware_ = std::make_shared<const TFirmwareLoad>(LoadFirmware(Codec(), file, formats_));
  return firmware_;
}

// The lines the window has always logged for its file as the image is taken
// from it, then an image handle of the layer holding the firmware's image.
HANDLE TFlashOperations::FirmwareImage(const std::string& file, const char* tag, bool upgrade) {
  // FirmwareFor may read the file now, or reuse the load that CheckFirmwareFile or SetFirmware
  // left.
  const auto load = FirmwareFor(file);
  const TFirmware& fw = load->firmware;
  const TFirmwareFailure& failure = load->failure;
  const std::string t = tag;
  // An unreadable or undecryptable file throws after setting the failure. Download and Verify do
  // not catch the exception, so it reaches their caller.
  if (failure.step == TFirmwareStep::kDecrypt || failure.step == TFirmwareStep::kFile) {
    run_.SetFailure(failure.failure);
    throw std::runtime_error(failure.failure.message);  // it names the file
  }
  // Intel HEX, ELF and raw binaries take this branch, as does any file whose conversion failed.
  if (!fw.Dfuse() || failure.step == TFirmwareStep::kConvert) {
    if (failure.step == TFirmwareStep::kConvert) {
      host_.Log(file + ": " + failure.text);
      run_.SetFailure(failure.failure);
      return 0;
    }
    // at(0) throws if a converted file produced no target at all.
    const std::size_t elements = fw.targets.at(0).elements;
    const std::uint64_t bytes = fw.targets.at(0).bytes;
    const char* kind = fw.kind == TFirmwareKind::kRawBinary ? "Raw binary"
                       : fw.kind == TFirmwareKind::kElf   ? InputFormatName(InputFormat::kElf)
                                                          : InputFormatName(InputFormat::kIntelHex);
    host_.Log(Format("%s: %llu bytes in %zu element%s", kind, static_cast<unsigned long long>(bytes), elements,
                     elements == 1 ? "" : "s"));
    // A raw binary's bytes are read only once the device can take them.
    if (const auto why = OversizedTarget(selection_.map, fw.targets)) {
      host_.Log(std::string(upgrade ? "Flash" : "Verify") + " refused: " + *why);
      run_.SetFailure(TErrorKind::kOther, *why);
      return 0;
    }
  } else {
    // DfuSe files take this branch, whether plain or decrypted.
    if (fw.kind == TFirmwareKind::kPlainDfuse) host_.Log("Plain DfuSe file");
    // A file that fails its check or structure is reported with the code from opening it, and no
    // image is made.
    if (failure.step == TFirmwareStep::kFileCheck || failure.step == TFirmwareStep::kStructure) {
      Log(t + "STDFUFILES_OpenExistingDFUFile", failure.openCode);
      run_.SetFailure(failure.failure);
      // A damaged plain file decrypts to nothing useful either: say what is wrong with it as it is.
      if (failure.plainCode != DFU_FILE_NOERROR) {
        host_.Log("No encrypted file either, the file fails the check of a plain DfuSe file:");
        Log("ParseDFU_File", failure.plainCode);
      }
      return 0;
    }
    // Measured against the device before the image is handed over: the
    // file holds no more than the device's memory can take.
    if (const auto why = OversizedTarget(selection_.map, fw.targets)) {
      host_.Log(std::string(upgrade ? "Flash" : "Verify") + " refused: " + *why);
      run_.SetFailure(TErrorKind::kOther, *why);
      return 0;
    }
    // Logs the same sequence of layer calls as opening the file in the layer would. The loop stops
    // at the first target with alternate setting 0, so later targets are not listed.
    Log(t + "STDFUFILES_OpenExistingDFUFile", STDFUFILES_NOERROR);
    for (const auto& target : fw.targets) {
      if (!upgrade) Log(t + "STDFUFILES_ReadImageFromDFUFile", STDFUFILES_NOERROR);
      Log(t + "STDFUFILES_GetImageAlternate", STDFUFILES_NOERROR);
      host_.Log(Format("Alt: %d", target.alternate));
      if (target.alternate == 0) break;
    }
    if (upgrade) Log(t + "STDFUFILES_CloseDFUFile", STDFUFILES_NOERROR);
    // Prefers the load's own failure. When the load recorded none, a generic "no image" file
    // failure is set instead.
    if (failure.step == TFirmwareStep::kNoImage) {
      host_.Log("Image not found");
      if (failure.failure.Failed())
        run_.SetFailure(failure.failure);
      else
        run_.SetFailure(TErrorKind::kFile, file + ": no image for alternate setting 0");
      return 0;
    }
  }
  // Only now, with a device that takes them, are a large file's bytes read.
  TFirmwareFailure read;
  // fw.image is already in memory for small files. Otherwise the bytes are read now, and `read`
  // receives any failure.
  const auto data = fw.image ? fw.image : LoadFirmwareImage(Codec(), *load, read);
  if (!data) {
    host_.Log(read.failure.message);
    run_.SetFailure(read.failure);
    return 0;
  }
  HANDLE image = 0;
  // The layer's image borrows the firmware's bytes: every device shares one copy.
  const DWORD rc = dfu_.CreateImageFromData(dfuse::Borrow(data), &image);
  // Only non-DfuSe files log this call and "Alt: 0". For DfuSe files the lines logged above take
  // their place.
  if (!fw.Dfuse()) Log(t + "CreateImageFromData", rc);
  if (rc != STDFUFILES_NOERROR) {
    FileFailure(file, "CreateImageFromData", rc);
    return 0;
  }
  if (!fw.Dfuse()) host_.Log("Alt: 0");
  // Fitted to the device's map for the operation that takes it.
  const DWORD operation = upgrade ? OPERATION_UPGRADE : OPERATION_UPLOAD;
  const DWORD fit = dfu_.STDFUFILES_FilterImageForOperation(image, selection_.map.Data(), operation, kTrue);
  Log(t + "STDFUFILES_FilterImageForOperation", fit);
  // ImageOutsideMemory decides whose fault a failed fit is: no message means the file is blamed as
  // kFile. The image is destroyed either way.
  if (fit != STDFUFILES_NOERROR) {
    // A sound image that lies where this device has no memory for it is the
    // device's refusal, not a fault of the file.
    if (const auto why = ImageOutsideMemory(selection_.map, *data, operation))
      run_.SetFailure(TErrorKind::kOther, *why);
    else
      FileFailure(file, "STDFUFILES_FilterImageForOperation", fit);
    dfu_.STDFUFILES_DestroyImage(&image);
    return 0;
  }
  return image;
}

// All checks run after Start, so a refusal still leaves a begun run with its failure set.
void TFlashOperations::Download(const std::string& file) {
  if (!Start(TOperationKind::kUpgrade)) return;
  if (!CheckSelection() || !CheckMapFor(OPERATION_UPGRADE, "Flash") || !FirmwareFileExists(file)) return;
  // The skip report and the image start are cleared before anything can fail, so they never
  // describe an earlier flash.
  skip_report_ = {};
  flashed_start_.reset();
  HANDLE image = FirmwareImage(file, "[U]", true);
  if (!image) return;
  DWORD elements = 0;
  // flashed_start_ is the lowest element address. For elements at 0x08004000 and then 0x08000000,
  // it becomes 0x08004000 and then 0x08000000. value_or seeds it with the first element's address.
  // If the element count cannot be read, it stays empty.
  if (dfu_.STDFUFILES_GetImageNbElement(image, &elements) == STDFUFILES_NOERROR) {
    for (DWORD i = 0; i < elements; ++i) {
      DFUIMAGEELEMENT e{};
      if (dfu_.STDFUFILES_GetImageElement(image, i, &e) == STDFUFILES_NOERROR)
        flashed_start_ = std::min(flashed_start_.value_or(e.dwAddress), e.dwAddress);
    }
  }
  // The image is destroyed here only when Launch declines it.
  if (!run_.Launch({OPERATION_UPGRADE, image, skip_unchanged_, true}, "[U]"))
    dfu_.STDFUFILES_DestroyImage(&image);  // not handed to an operation: ours to release
}

// Verify reads the device and compares what it reads with a copy of the file's image, which is
// kept in run_.Reference().
void TFlashOperations::Verify(const std::string& file) {
  if (!Start(TOperationKind::kVerify)) return;
  if (!CheckSelection() || !CheckMapFor(OPERATION_UPLOAD, "Verify") || !FirmwareFileExists(file)) return;
  HANDLE image = FirmwareImage(file, "[V]", false);
  if (!image) return;
  HANDLE& reference = run_.Reference();
  // Any reference left by an earlier verify is released before the new copy takes its place.
  if (reference) dfu_.STDFUFILES_DestroyImage(&reference);
  dfu_.STDFUFILES_DuplicateImage(image, &reference);
  bool launched = false;
  // If Launch throws or declines, the reference is released and zeroed, so the completion never
  // compares against a stale handle.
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

// Each step runs only if the one before succeeded, with rc carrying the result forward. Any
// failure sets a kOther failure and destroys the partly built image.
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
    // A failed naming step leaves rc set to an error, which also skips the fit below.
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

// Unlike the other operations, the map is checked here only when one has been read.
void TFlashOperations::Upload(const std::string& chosen_file) {
  if (!Start(TOperationKind::kBackup)) return;
  // A device whose map has nothing to read would give an empty backup.
  if (MappingRead() && !CheckMapFor(OPERATION_UPLOAD, "Backup")) return;
  if (!OutputAllowed(chosen_file)) return;
  // Stored as a member because MapImage receives a pointer to it, and CompleteBackup later writes
  // to this name.
  backup_file_ = chosen_file;
  // The file names the device that was read, whatever is selected by the time it is written.
  backup_identity_ = selection_.Identified() ? selection_.DeviceDesc : USB_DEVICE_DESCRIPTOR{};
  HANDLE image = MapImage(OPERATION_UPLOAD, "[B]", &backup_file_);
  // A null image from MapImage has already set its failure, so nothing is launched.
  if (image && !run_.Launch({OPERATION_UPLOAD, image, false, false}, "[B]")) dfu_.STDFUFILES_DestroyImage(&image);
}

void TFlashOperations::Erase() {
  if (!Start(TOperationKind::kErase)) return;
  if (!CheckSelection() || !CheckMapFor(OPERATION_ERASE, "Erase")) return;
  HANDLE image = MapImage(OPERATION_ERASE, "[E]", nullptr);
  if (image && !run_.Launch({OPERATION_ERASE, image, false, false}, "[E]")) dfu_.STDFUFILES_DestroyImage(&image);
}

// An explicit address overrides the map. Without one, FirmwareStart must find memory in the map.
void TFlashOperations::Leave(std::optional<DWORD> address) {
  if (!Start(TOperationKind::kLeave)) return;
  if (!CheckSelection()) return;
  if (!address) address = FirmwareStart(selection_.map);
  // Returns with only a log line, and without launching.
  if (!address) {
    host_.Log("The device's memory map names no memory to start the firmware from; give its address");
    return;
  }
  // Kept so the completion can log the same address once the device has left.
  leave_address_ = *address;
  host_.Log(Format("Leave DFU mode; the firmware starts at 0x%.8X", *address));
  run_.LaunchCommand(TDeviceCommand::kLeave, *address, "[L]");
}

void TFlashOperations::MassErase() {
  if (!Start(TOperationKind::kMassErase)) return;
  // The device command needs no image; a selected device with a read map is enough.
  if (CheckSelection()) run_.LaunchCommand(TDeviceCommand::kMassErase, 0, "[M]");
}

void TFlashOperations::ReadUnprotect() {
  if (!Start(TOperationKind::kUnprotect)) return;
  // Cleared at the start, and set only by this command's completion, so DeviceLeft never reports
  // an earlier command.
  device_left_ = false;
  if (CheckSelection()) run_.LaunchCommand(TDeviceCommand::kReadUnprotect, 0, "[R]");
}

void TFlashOperations::CheckReadable() {
  if (!Start(TOperationKind::kReadCheck)) return;
  // Cleared first, so a refused or failed check leaves done false.
  read_check_ = {};
  if (!CheckSelection() || !CheckMapFor(OPERATION_UPLOAD, "Read check")) return;
  const TMapping& m = selection_.map[0];
  std::optional<Sector> first;
  // Picks the readable sector with the lowest address among those of nonzero size.
  for (const Sector& s : SectorsOf(m))
    if (s.size != 0 && s.Readable() && (!first || s.address < first->address)) first = s;
  // One block says as much as the whole memory: protection is all or nothing.
  Image probe;
  probe.alternate = m.nAlternate;
  probe.origin = ImageOrigin::kMapping;
  // Reads at most 1024 bytes. A 16 KiB sector gives a 1024-byte probe; a 512-byte sector is read
  // whole.
  probe.elements.push_back({first->address, {}, std::min<std::size_t>(first->size, 1024)});
  HANDLE image = 0;
  const DWORD rc = dfu_.CreateImageFromData(std::move(probe), &image);
  Log("[C]CreateImageFromData", rc);
  if (rc != STDFUFILES_NOERROR) {
    run_.SetFailure(TErrorKind::kOther, HandleSTDFUErrCode("CreateImageFromData", rc));
    return;
  }
  if (!run_.Launch({OPERATION_UPLOAD, image, false, false}, "[C]")) dfu_.STDFUFILES_DestroyImage(&image);
}

void TFlashOperations::ReadKept(const std::vector<AddressRange>& ranges) {
  if (!Start(TOperationKind::kKeep)) return;
  // Cleared at the start, so KeptBytes holds only what this read returns.
  kept_.clear();
  if (!CheckSelection() || !CheckMapFor(OPERATION_UPLOAD, "Keep")) return;
  Image wanted;
  // Each range becomes an element of that many zero bytes. The element's size tells the layer how
  // much to read there.
  for (const AddressRange& r : ranges) {
    ImageElement e;
    e.address = static_cast<DWORD>(r.address);
    e.data.assign(static_cast<std::size_t>(r.size), 0);
    wanted.elements.push_back(std::move(e));
  }
  // Said in the map's words before the device is asked: a kept range must be readable memory.
  const auto sectors = SectorMap::Make(SectorsOf(selection_.map[0]));
  // PlanOperation checks the ranges against the sectors without touching the device. A range that
  // touches unreadable or unmapped memory is refused here, before any flash erases it.
  const Plan plan = sectors ? PlanOperation(*sectors, wanted.elements, OPERATION_UPLOAD) : Plan{};
  if (!sectors || !plan.Ok()) {
    const std::string why = "the kept bytes cannot be read: " + (sectors ? plan.FaultText() : std::string("the memory map is unsound"));
    host_.Log("Keep refused: " + why);
    run_.SetFailure(TErrorKind::kOther, why);
    return;
  }
  HANDLE image = 0;
  // The image is fitted to the map for upload, in the same way as a verify's image.
  DWORD rc = dfu_.CreateImageFromData(std::move(wanted), &image);
  Log("[K]CreateImageFromData", rc);
  if (rc == STDFUFILES_NOERROR) {
    rc = dfu_.STDFUFILES_FilterImageForOperation(image, selection_.map.Data(), OPERATION_UPLOAD, kTrue);
    Log("[K]STDFUFILES_FilterImageForOperation", rc);
  }
  if (rc != STDFUFILES_NOERROR) {
    run_.SetFailure(TErrorKind::kOther, HandleSTDFUErrCode("STDFUFILES_FilterImageForOperation", rc));
    if (image) dfu_.STDFUFILES_DestroyImage(&image);
    return;
  }
  if (!run_.Launch({OPERATION_UPLOAD, image, false, false}, "[K]")) dfu_.STDFUFILES_DestroyImage(&image);
}

// Each element is fetched twice: the first call learns its address and length, and the second
// copies its bytes into the patch's buffer. The loop stops at the first element that fails,
// keeping the ranges taken before it.
void TFlashOperations::TakeKept(HANDLE image) {
  DWORD count = 0;
  // A failed count read is treated as zero elements, so nothing is kept.
  if (dfu_.STDFUFILES_GetImageNbElement(image, &count) != STDFUFILES_NOERROR) count = 0;
  for (DWORD i = 0; i < count; ++i) {
    DFUIMAGEELEMENT e{};
    if (dfu_.STDFUFILES_GetImageElement(image, i, &e) != STDFUFILES_NOERROR) break;
    TPatch p;
    p.address = e.dwAddress;
    p.bytes.resize(e.dwDataLength);
    e.Data = p.bytes.data();
    if (dfu_.STDFUFILES_GetImageElement(image, i, &e) != STDFUFILES_NOERROR) break;
    kept_.push_back(std::move(p));
  }
  host_.Log(Format("Kept bytes read: %zu range%s", kept_.size(), kept_.size() == 1 ? "" : "s"));
}

// Poll yields the context only once the operation has ended. Until then the call does nothing.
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
        // CompleteBackup writes the read image to the chosen file under the identity recorded at
        // launch. A failed write or a throw marks the run kBackupFailed.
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
      // The read image is compared against the copy Verify made. A mismatch and a failed
      // comparison get different outcomes, and only the failed comparison sets a failure.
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
      // Only flashes started with SetSkipUnchanged(true) produce a skip report.
      if (status.bSkipUnchanged) ReportSkipped(status);
      break;
    case TOperationKind::kKeep: TakeKept(status.hImage); break;
    case TOperationKind::kLeave:
      host_.Log(Format("The device left DFU mode to start its firmware at 0x%.8X", leave_address_));
      break;
    case TOperationKind::kMassErase: host_.Log("Mass erase successful!"); break;
    case TOperationKind::kUnprotect:
      // Taken from the thread context, because a device that resets after Read Unprotect leaves
      // the bus instead of answering.
      device_left_ = status.bDeviceLeft != 0;
      host_.Log(device_left_ ? "Read Unprotect sent: the device left the bus to erase its memory and reset"
                             : "Read Unprotect done: the device says it finished, and stays on the bus");
      break;
    case TOperationKind::kReadCheck: {
      DFUIMAGEELEMENT e{};
      std::vector<BYTE> bytes;
      // Uses the same two-step fetch as TakeKept. The block counts as erased when every byte read
      // is 0xFF, and an empty block would also count.
      if (dfu_.STDFUFILES_GetImageElement(status.hImage, 0, &e) == STDFUFILES_NOERROR) {
        bytes.resize(e.dwDataLength);
        e.Data = bytes.data();
        if (dfu_.STDFUFILES_GetImageElement(status.hImage, 0, &e) == STDFUFILES_NOERROR) {
          read_check_.done = true;
          read_check_.address = e.dwAddress;
          read_check_.bytes = e.dwDataLength;
          read_check_.erased = std::all_of(bytes.begin(), bytes.end(), [](BYTE b) { return b == 0xFF; });
        }
      }
      // If the bytes could not be taken from the image, the check fails even though the read
      // itself completed.
      if (!read_check_.done) {
        run_.SetOutcome(TOutcome::kFailed);
        run_.SetFailure(TErrorKind::kOther, "the block read could not be taken from its image");
      }
      break;
    }
    case TOperationKind::kErase:
    case TOperationKind::kNone: break;
  }
  // Called after the per-kind completion, so whatever failure and outcome that step set are part
  // of what Finish closes.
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

// A missing, empty or directory path returns silently, since FirmwareFileExists reports that case
// when an operation starts.
void TFlashOperations::CheckFirmwareFile(const std::string& file) {
  std::error_code ec;
  const fs::path path = platform::PathFromUtf8(file);
  if (file.empty() || !fs::exists(path, ec) || fs::is_directory(path, ec)) return;
  // Read here, once: Flash and Verify take this value while the file stays as it is.
  firmware_ = std::make_shared<const TFirmwareLoad>(LoadFirmware(Codec(), file, formats_));
  const TFirmware& fw = firmware_->firmware;
  const TFirmwareFailure& failure = firmware_->failure;
  if (fw.kind == TFirmwareKind::kPlainDfuse) host_.Log("Plain DfuSe file");
  // Read, decrypt and conversion failures log the load's message. A failed file check logs its
  // check code. Structure and no-image failures fall through, so a DfuSe file's identity is still
  // logged.
  switch (failure.step) {
    case TFirmwareStep::kFile:
    case TFirmwareStep::kDecrypt:
    case TFirmwareStep::kConvert: host_.Log(failure.failure.message); return;
    case TFirmwareStep::kFileCheck: Log("ParseDFU_File", failure.checkCode); return;
    case TFirmwareStep::kNone:
    case TFirmwareStep::kStructure:
    case TFirmwareStep::kNoImage: break;
  }
  // Only DfuSe files carry a VID/PID, a version and the suffix's CRC.
  if (!fw.Dfuse()) return;
  host_.Log(Format("VID/PID: 0x%.4X/0x%.4X", fw.vid, fw.pid));
  host_.Log(Format("Version: 0x%.4X", fw.bcdDevice));
  host_.Log(Format("CRC: 0x%.8X", fw.crc));
}

}  // namespace oskadi::ops
