#pragma once
// Flash, Verify, Backup, Erase and Abort, and the tool's commands on the
// whole device: each prepares its image from the selected device's map and
// the firmware, and hands it to the run (operation_run.h); each kind's
// completion lives in a room of its own. No window in here: the window and
// the command-line tool drive the same code through a small host interface.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dfuse/failure.h"
#include "dfuse/layer/dfuse_library.h"
#include "dfuse/address_range.h"
#include "ops/board_image.h"
#include "ops/firmware.h"
#include "ops/host.h"
#include "ops/operation_run.h"
#include "ops/selected_device.h"

namespace oskadi::codec {
class TCodec;
}
namespace oskadi::dfuse {
enum class InputFormat;
}

namespace oskadi::ops {

// The device-interface class of DFU mode, parsed into every operation context.
inline constexpr const char* DEFAULT_DFU_GUID = "{3FE809AB-FB91-4CB5-A643-69670D52366E}";

// Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"; false when malformed.
bool ParseGuid(std::string_view text, dfuse::GUID& out);

class TFlashOperations {
  TOperationRun run_;  // first: the public names below refer into it

 public:
  TFlashOperations(dfuse::IDfuseLibrary& dfu, IOperationHost& host);
  ~TFlashOperations();
  TFlashOperations(const TFlashOperations&) = delete;
  TFlashOperations& operator=(const TFlashOperations&) = delete;

  void SetCodec(codec::TCodec* codec) { codec_ = codec; }

  // The run's state under the names the window has always given it: the
  // running operation's code, the verify's reference image, and the
  // device-interface class that goes into every operation context.
  const dfuse::DWORD& m_OperationCode;
  const dfuse::HANDLE& m_BufferedImage;
  dfuse::GUID& DFU_GUID;
  void SetFirmwareFormats(TFirmwareFormats formats) { formats_ = formats; }
  // The firmware Flash and Verify take while the file they are given is this
  // one and unchanged: read once, by the tool for every device it flashes, by
  // the window when the file is chosen (CheckFirmwareFile).
  void SetFirmware(std::shared_ptr<const TFirmwareLoad> firmware) { firmware_ = std::move(firmware); }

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
  void SetSelection(TSelectedDevice selected) { selection_ = std::move(selected); }
  void ClearSelection() { SetSelection({}); }
  const TSelectedDevice& Selection() const { return selection_; }
  // false: no operation may run on the selected device
  bool MappingRead() const { return selection_.Selected() && !selection_.map.Empty(); }

  TOutcome Outcome() const { return run_.Outcome(); }
  bool Running() const { return run_.Running(); }
  // An operation runs, or a stopped one has not yet brought its device back
  // to idle: no other may start.
  bool Busy() const { return run_.Busy(); }
  bool Stopping() const { return run_.Stopping(); }
  // Why the last operation did not complete (kind kNone when it did, or was
  // aborted): the layer's words, its kind and the device's status; the
  // kind kFile when the firmware file or the backup's output was at fault.
  const dfuse::TFailure& Failure() const { return run_.Failure(); }
  bool FailureReported() const { return run_.FailureReported(); }
  std::uint32_t OperationsBegun() const { return run_.Begun(); }

  // "No device selected" or the missing map, logged; true when an operation may start.
  bool CheckSelection();
  // Whether the selected device's map (its first alternate's) describes
  // memory the operation can work on: a sector with the right the operation
  // needs. If not, one line names why ("Erase refused: ..."), nothing is
  // launched and Failure() says why. `action` names the operation in that line.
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
  // Whether the last command on the whole device ended with the device
  // leaving the bus (it resets) rather than saying it was done.
  bool DeviceLeft() const { return device_left_; }
  // Reads the first block of alternate 0's first readable sector, to learn
  // whether the device lets itself be read (after Read Unprotect and its
  // reset). A device that still refuses fails it, as a read does (errVENDOR).
  void CheckReadable();
  struct TReadCheck {
    bool done = false;    // the block was read
    bool erased = false;  // and held only 0xFF
    dfuse::DWORD address = 0;
    dfuse::DWORD bytes = 0;
  };
  const TReadCheck& ReadCheck() const { return read_check_; }
  // Reads `ranges` of alternate 0's memory, ahead of a flash that must write
  // them back (the tool's --keep); KeptBytes() holds them once it completed.
  // A device that cannot read them fails here, before anything is erased.
  void ReadKept(const std::vector<dfuse::AddressRange>& ranges);
  const std::vector<TPatch>& KeptBytes() const { return kept_; }
  // The codec a large encrypted file's bytes are read with once a device takes them.
  codec::TCodec& Codec();
  // The lowest address of the image the last Flash launched: where its vector table is.
  std::optional<dfuse::DWORD> FlashedImageStart() const { return flashed_start_; }
  void Abort() { run_.Abort(); }
  void OperationCtlTimer();
  // The check of a chosen firmware file: decrypted, checked, its identity logged.
  void CheckFirmwareFile(const std::string& file);

 private:
  bool RefuseWhileBusy();
  // Whether the backup may go to `file`: not over the program's settings
  // file, which holds the codec's password; logged when it may not.
  bool OutputAllowed(const std::string& file);
  // Begins an operation of `kind` unless one runs.
  bool Start(TOperationKind kind);
  // The firmware of `file`: the value already read while it is that file,
  // unchanged on disk; read now otherwise.
  std::shared_ptr<const TFirmwareLoad> FirmwareFor(const std::string& file);
  // A layer image of the firmware, fitted to the device's map for the
  // upgrade or the verify's read; 0, with the failure set and logged, when
  // there is none to have.
  dfuse::HANDLE FirmwareImage(const std::string& file, const char* tag, bool upgrade);
  bool FirmwareFileExists(const std::string& file);
  // A fresh image of the selected map, fitted for `operation`; 0 on failure.
  dfuse::HANDLE MapImage(dfuse::DWORD operation, const char* tag, const std::string* name);
  void ReportSkipped(const dfuse::DFUThreadContext& status);
  void TakeKept(dfuse::HANDLE image);
  void FileFailure(const std::string& file, const std::string& call, dfuse::DWORD rc);
  void Log(const std::string& func, dfuse::DWORD code) { run_.LogResult(func, code); }

  dfuse::IDfuseLibrary& dfu_;
  IOperationHost& host_;
  TSelectedDevice selection_;
  codec::TCodec* codec_ = nullptr;
  TFirmwareFormats formats_;
  std::shared_ptr<const TFirmwareLoad> firmware_;
  // The backup's target, named when it launched.
  std::string backup_file_;
  dfuse::USB_DEVICE_DESCRIPTOR backup_identity_{};
  std::optional<dfuse::DWORD> flashed_start_;
  dfuse::DWORD leave_address_ = 0;
  bool skip_unchanged_ = false;
  TSkipReport skip_report_;
  bool device_left_ = false;
  TReadCheck read_check_;
  std::vector<TPatch> kept_;
};

}  // namespace oskadi::ops
