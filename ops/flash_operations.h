#pragma once
// Flash, Verify, Backup, Erase and Abort: launching the device operations
// through the DfuSe layer, polling them to their end, each kind's completion
// and the failure report. No window in here: the window and the command-line
// tool drive the same code through a small host interface.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "dfuse/layer/dfuse_library.h"
#include "dfuse/failure.h"
#include "ops/firmware.h"
#include "ops/selected_device.h"

namespace oskadi::codec {
class TCodec;
}
namespace oskadi::dfuse {
enum class InputFormat;
}

namespace oskadi::ops {

// What the operations need from the program around them.
class IOperationHost {
 public:
  virtual ~IOperationHost() = default;
  virtual void Log(const std::string& text) = 0;
  // The selected device's path; none when no device is selected.
  virtual std::optional<std::string> SelectedDeviceLink() = 0;
  virtual void LockControls() {}
  virtual void UnlockControls() {}
  // A stopped operation is still bringing its device back to idle: nothing,
  // not even Abort, may be pressed.
  virtual void LockControlsWhileStopping() { LockControls(); }
  // Progress of the running operation: the bar's position and the byte count
  // ("" for an erase).
  virtual void ShowProgress(int percent, const std::string& bytes_text) {}
  // A file name or a device's string as it goes into a log line: the window
  // shows it as it is; the command-line tool makes control characters visible.
  virtual std::string DisplayName(const std::string& name) { return name; }
};

// How the last operation ended, for callers that act on it.
enum class TOutcome {
  kNone,             // nothing launched yet
  kNotLaunched,      // refused before or at the launch
  kRunning,
  kCompleted,
  kVerifyDifferent,  // the device does not hold the file's bytes
  kVerifyFailed,     // the comparison itself could not be done
  kBackupFailed,     // the device was read but no encrypted backup was written
  kFailed,           // the device operation failed
  kAborted,
};

// The device-interface classes that go into every operation context.
inline constexpr const char* DEFAULT_DFU_GUID = "{3FE809AB-FB91-4CB5-A643-69670D52366E}";
inline constexpr dfuse::GUID APP_GUID = {0xCB979912, 0x5029, 0x420A, {0xAE, 0xB1, 0x34, 0xFC, 0x0A, 0x7D, 0x57, 0x26}};

// Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"; false when malformed.
bool ParseGuid(std::string_view text, dfuse::GUID& out);

class TFlashOperations {
 public:
  TFlashOperations(dfuse::IDfuseLibrary& dfu, IOperationHost& host);
  ~TFlashOperations();
  TFlashOperations(const TFlashOperations&) = delete;
  TFlashOperations& operator=(const TFlashOperations&) = delete;

  void SetCodec(codec::TCodec* codec) { codec_ = codec; }
  void SetFirmwareFormats(TFirmwareFormats formats) { formats_ = formats; }

  // Flash reads the touched sectors back first and leaves those that already
  // hold what it would write (the tool's --skip-unchanged; the window's Flash
  // always flashes every sector).
  void SetSkipUnchanged(bool on) { skip_unchanged_ = on; }
  struct TSkipReport {
    bool done = false;             // a flash that skipped unchanged sectors completed
    bool readBackRefused = false;  // the device could not be read: every sector was flashed
    dfuse::DWORD planned = 0;      // sectors the image touches
    dfuse::DWORD skipped = 0;      // of those, unchanged and left alone
  };
  // The last such flash's; reset when a flash starts.
  const TSkipReport& SkipReport() const { return skip_report_; }

  // The selected device, as one value from the selection. Whatever step the
  // selection reached replaces what the previous one left: a device that
  // could not be opened or read leaves no map behind for the operations.
  void SetSelection(TSelectedDevice selected);
  void ClearSelection() { SetSelection({}); }
  const TSelectedDevice& Selection() const { return selection_; }
  // false: no operation may run on the selected device
  bool MappingRead() const { return m_MappingRead; }

  std::int32_t m_CurrentTarget = 0;
  dfuse::GUID DFU_GUID{};

  // The running operation.
  dfuse::DWORD m_OperationCode = 0;
  dfuse::HANDLE m_BufferedImage = 0;
  std::string m_UpFileName;
  std::filesystem::path realDfu;

  TOutcome Outcome() const { return outcome_; }
  // An operation runs, or a stopped one has not yet brought its device back
  // to idle: no other may start.
  bool Busy() const { return m_OperationCode != 0 || stopping_code_ != 0; }
  bool Stopping() const { return stopping_code_ != 0; }
  // kNotLaunched because the layer refused the launch (the device), not
  // because the file or the image could not be had.
  bool LaunchRefused() const { return launch_refused_; }
  // Why the last operation did not complete (kind kNone when it did, or was
  // aborted): the layer's words, its kind and the device's status; the
  // kind kFile when the firmware file or the backup's output was at fault.
  const dfuse::TFailure& Failure() const { return failure_; }

  // "No device selected" or the missing map, logged; true when an operation may start.
  bool CheckSelection();
  // Whether the selected device's map (its first alternate's) describes
  // memory the operation can work on: readable sectors for OPERATION_UPLOAD,
  // erasable ones for OPERATION_ERASE, writeable ones for OPERATION_UPGRADE.
  // If not, one line names why ("Erase refused: ..."), nothing is launched
  // and Failure() says why. `action` names the operation in that line.
  bool CheckMapFor(dfuse::DWORD operation, const char* action);

  void Download(const std::string& file);
  void Verify(const std::string& file);
  void Upload(const std::string& chosen_file);  // the backup, once its target is chosen
  void Erase();
  // Commands on the device as a whole, for the tool: leave DFU mode so the
  // device starts its firmware at `address` (none: the start of alternate 0's
  // memory), erase its whole memory, drop its read protection (the device
  // erases its memory and resets).
  void Leave(std::optional<dfuse::DWORD> address);
  void MassErase();
  void ReadUnprotect();
  // The lowest address of the image the last Flash launched: where its vector table is.
  std::optional<dfuse::DWORD> FlashedImageStart() const { return flashed_start_; }
  void Abort();
  void OperationCtlTimer();
  void HandleError(const dfuse::DFUThreadContext& context);
  // The check of a chosen firmware file: decrypted, checked, its identity logged.
  void CheckFirmwareFile(const std::string& file);

  // backup.dfu -> backup.oskadi.dfu; the extension is the file name's, not a
  // folder's. The name a plain backup is kept under when it cannot be encrypted.
  static std::string PlainBackupName(const std::string& chosen);

 private:
  // What the running operation was launched for; its completion follows this,
  // never what happens to be left in the fields.
  enum class TKind { kNone, kUpgrade, kVerify, kBackup, kErase, kLeave, kMassErase, kUnprotect };
  // A command on the whole device: no image goes with it.
  static bool DeviceCommand(TKind kind) {
    return kind == TKind::kLeave || kind == TKind::kMassErase || kind == TKind::kUnprotect;
  }

  bool RefuseWhileBusy();
  // True once a stopped operation has ended, saying so when it could not
  // bring its device back to idle.
  bool StopFinished();
  bool Launch(dfuse::DWORD operation, dfuse::HANDLE image, const char* tag, bool log_handle);
  bool LaunchCommand(dfuse::IDfuseLibrary::TDeviceCommand command, dfuse::DWORD address, const char* tag);
  bool Launched(dfuse::DWORD rc, dfuse::DFUThreadContext& context);
  dfuse::HANDLE LoadFirmwareImage(const std::string& file, const std::filesystem::path& temp, const char* tag,
                                  bool upgrade);
  dfuse::HANDLE LoadConvertedImage(const std::string& file, dfuse::InputFormat format, const char* tag);
  bool FirmwareFileExists(const std::string& file);
  bool FitsDeviceMemory(const std::filesystem::path& plain, const char* action);
  void BackupCompletion(dfuse::HANDLE image);
  std::filesystem::path KeepPlainBackup(const std::filesystem::path& plain);
  void VerifyCompletion(dfuse::HANDLE image);
  void ReportSkipped(const dfuse::DFUThreadContext& status);
  void LogResult(const std::string& func, dfuse::DWORD code);
  void SetFailure(dfuse::TErrorKind kind, std::string message);
  // What the layer said about the call that just failed with `code`.
  void SetLayerFailure(const std::string& func, dfuse::DWORD code);
  codec::TCodec& Codec();

  dfuse::IDfuseLibrary& dfu_;
  IOperationHost& host_;
  TSelectedDevice selection_;
  // What the operations take from selection_, under their usual names;
  // m_pMapping points into selection_'s own copy of the map.
  dfuse::USB_DEVICE_DESCRIPTOR DeviceDesc{};
  dfuse::PMAPPING m_pMapping = nullptr;
  dfuse::DWORD m_NbAlternates = 0;
  bool m_MappingRead = false;
  codec::TCodec* codec_ = nullptr;
  TFirmwareFormats formats_;
  TOutcome outcome_ = TOutcome::kNone;
  TKind kind_ = TKind::kNone;
  dfuse::DWORD stopping_code_ = 0;
  dfuse::USB_DEVICE_DESCRIPTOR backup_identity_{};
  bool launch_refused_ = false;
  dfuse::TFailure failure_;
  std::optional<dfuse::DWORD> flashed_start_;
  dfuse::DWORD leave_address_ = 0;
  bool skip_unchanged_ = false;
  TSkipReport skip_report_;
};

}  // namespace oskadi::ops
