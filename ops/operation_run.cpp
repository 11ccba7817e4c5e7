/*
 * Runs one operation at a time through the layer. Begin resets the failure and outcome. Launch or
 * LaunchCommand stores a non-zero code_, which is what Running means. The caller then calls Poll
 * repeatedly. Once Poll returns the final status, the caller does its kind's work and calls
 * Finish. Abort moves the code into stopping_code_, and Poll keeps controls locked until the layer
 * says the stop ended. A failure at launch or while polling is stored in failure_, logged through
 * the host, and marked in reported_.
 */
#include "ops/operation_run.h"

#include <cstring>

#include "dfuse/error_text.h"
#include "dfuse/result_codes.h"
#include "ops/failure_report.h"
#include "ops/format.h"

namespace oskadi::ops {

using namespace dfuse;

namespace {

// {CB979912-5029-420A-AEB1-34FC0A7D5726}: application mode.
constexpr GUID kAppGuid = {0xCB979912, 0x5029, 0x420A, {0xAE, 0xB1, 0x34, 0xFC, 0x0A, 0x7D, 0x57, 0x26}};

}  // namespace

// Leaves code_ and stopping_code_ alone. Begun lets a caller compare before and after a request to
// see whether it reached here.
void TOperationRun::Begin(TOperationKind kind) {
  kind_ = kind;
  failure_ = {};
  outcome_ = TOutcome::kNotLaunched;
  reported_ = false;
  ++begun_;
}

void TOperationRun::LogResult(const std::string& func, DWORD code) { host_.Log(HandleSTDFUErrCode(func, code)); }

void TOperationRun::SetFailure(TErrorKind kind, std::string message) {
  failure_ = {};
  failure_.kind = kind;
  failure_.message = std::move(message);
}

void TOperationRun::SetLayerFailure(const std::string& func, DWORD code) {
  failure_ = dfu_.LastError();
  // Forces a failure kind even when the layer holds none, so a refused call never leaves failure_
  // looking like success.
  if (!failure_.Failed()) failure_.kind = TErrorKind::kOther;
  if (failure_.message.empty()) failure_.message = HandleSTDFUErrCode(func, code);
}

DFUThreadContext TOperationRun::Context(DWORD operation) const {
  DFUThreadContext context{};
  context.DfuGUID = dfuGuid;
  context.AppGUID = kAppGuid;
  context.Operation = operation;
  const auto link = host_.SelectedDeviceLink();
  // The context is zero-filled and only MAX_PATH-1 bytes are copied, so the last byte stays a
  // terminator. With no device selected, the link is empty.
  std::strncpy(context.szDevLink, link ? link->c_str() : "", MAX_PATH - 1);
  return context;
}

bool TOperationRun::Launch(const TImageLaunch& launch, const char* tag) {
  DFUThreadContext context = Context(launch.operation);
  if (launch.operation == OPERATION_UPGRADE || launch.operation == OPERATION_ERASE)
    context.bDontSendFFTransfersForUpgrade = kTrue;
  if (launch.operation == OPERATION_UPGRADE && launch.skipUnchanged) context.bSkipUnchanged = kTrue;
  context.hImage = launch.image;
  const DWORD rc = dfu_.STDFUPRT_LaunchOperation(&context, &code_);
  // The handle line goes before the result line.
  if (launch.logHandle) host_.Log(Format("hImage: %.8X", launch.image));
  LogResult(std::string(tag) + "STDFUPRT_LaunchOperation", rc);
  return Launched(rc, context);
}

bool TOperationRun::LaunchCommand(TDeviceCommand command, DWORD address, const char* tag) {
  // kLeave runs as OPERATION_RETURN; every other command goes in as OPERATION_ERASE.
  DFUThreadContext context = Context(command == TDeviceCommand::kLeave ? OPERATION_RETURN : OPERATION_ERASE);
  const DWORD rc = dfu_.LaunchDeviceCommand(&context, command, address, &code_);
  LogResult(std::string(tag) + "LaunchDeviceCommand", rc);
  return Launched(rc, context);
}

void TOperationRun::PassOnNotes() {
  const auto notes = dfu_.OperationNotes(code_);
  // notes_passed_ keeps its place across polls, so each note reaches the host once. Launched
  // resets it for every new operation.
  for (; notes_passed_ < notes.size(); ++notes_passed_) host_.Note(notes[notes_passed_]);
}

bool TOperationRun::Launched(DWORD rc, DFUThreadContext& context) {
  if (rc != STDFUPRT_NOERROR) {
    // The failure is logged under STDFUPRT_LaunchOperation for LaunchCommand too. code_ is zeroed
    // so Running and Busy stay false. ErrorCode carries rc into the report.
    SetLayerFailure("STDFUPRT_LaunchOperation", rc);
    code_ = 0;
    context.ErrorCode = rc;
    const FailureReport r = BuildFailureReport(context, currentTarget);
    host_.Log(r.headline);
    host_.Log(r.report);
    reported_ = true;
    outcome_ = TOutcome::kNotLaunched;
    return false;
  }
  outcome_ = TOutcome::kRunning;
  notes_passed_ = 0;
  // Locked at once: a second click before the next tick must find nothing to press.
  host_.LockControls();
  return true;
}

void TOperationRun::ReleaseImages(HANDLE image, const char* tag) {
  if (reference_) {
    // Zeroed after release, so a later Abort or Failed does not destroy it twice.
    LogResult(std::string(tag) + "STDFUFILES_DestroyImage", dfu_.STDFUFILES_DestroyImage(&reference_));
    reference_ = 0;
  }
  // Device commands carry no image to destroy.
  if (!IsDeviceCommand(kind_)) LogResult(std::string(tag) + "STDFUFILES_DestroyImage", dfu_.STDFUFILES_DestroyImage(&image));
}

void TOperationRun::Abort() {
  DFUThreadContext record{};
  // record receives the stopped operation's context; its hImage is the image destroyed below.
  const DWORD rc = dfu_.STDFUPRT_StopOperation(code_, &record);
  LogResult("[A]STDFUPRT_StopOperation", rc);
  // A refused stop (no operation running) filled nothing: there is nothing to release.
  if (rc != STDFUPRT_NOERROR) return;
  if (!IsDeviceCommand(kind_)) LogResult("[A]STDFUFILES_DestroyImage", dfu_.STDFUFILES_DestroyImage(&record.hImage));
  if (reference_) {
    LogResult("[A]STDFUFILES_DestroyImage", dfu_.STDFUFILES_DestroyImage(&reference_));
    reference_ = 0;
  }
  // Running turns false at once, but Busy stays true until StopFinished sees the device end.
  stopping_code_ = code_;
  code_ = 0;
  kind_ = TOperationKind::kNone;
  outcome_ = TOutcome::kAborted;
  // The device finishes what it was doing before it takes the stop: say so
  // now, rather than leave every button grey without a word.
  if (!StopFinished()) {
    const char* what = record.CurrentPhase == PHASE_ERASE        ? "its erase"
                       : record.CurrentPhase == PHASE_MASS_ERASE ? "its mass erase"
                       : record.CurrentPhase == PHASE_WRITE      ? "writing its block"
                       : record.CurrentPhase == PHASE_READ       ? "reading its block"
                                                                 : "what it was doing";
    host_.Log(std::string("Stopping: waiting for the device to finish ") + what);
  }
}

bool TOperationRun::StopFinished() {
  if (!stopping_code_) return true;
  bool idle = true;
  // A false return means the stop is still in progress, and stopping_code_ is kept for the next
  // poll.
  if (!dfu_.OperationEnded(stopping_code_, &idle)) return false;
  stopping_code_ = 0;
  if (!idle) host_.Log("The device did not return to dfuIDLE; unplug it and plug it in again before the next operation");
  return true;
}

std::optional<DFUThreadContext> TOperationRun::Poll() {
  // While a stop is pending the controls stay fully locked; once it ends they are unlocked, and
  // this repeats on every idle poll.
  if (code_ == 0) {
    if (!StopFinished())
      host_.LockControlsWhileStopping();
    else
      host_.UnlockControls();
    return std::nullopt;
  }
  host_.LockControls();
  DFUThreadContext status{};
  const DWORD rc = dfu_.STDFUPRT_GetOperationStatus(code_, &status);
  const TFailure failure = dfu_.LastError();  // before another call replaces it
  PassOnNotes();
  if (rc != STDFUPRT_NOERROR) {
    failure_ = failure;
    Failed(status, rc);
    return std::nullopt;
  }
  const std::uint64_t size = dfu_.STDFUFILES_GetImageSize(status.hImage);
  // The multiplication comes first so small percents are not lost. Example: 40% of a 2048-byte
  // image gives 40*2048/100 = 819 bytes.
  const std::uint64_t done = static_cast<std::uint64_t>(status.Percent) * size / 100;
  host_.ShowProgress(status.Percent, status.Operation == OPERATION_ERASE || IsDeviceCommand(kind_)
                                         ? std::string()
                                         : Format("%llu of %llu bytes", static_cast<unsigned long long>(done),
                                                  static_cast<unsigned long long>(size)));
  // Only exactly 100 completes. code_ stays set until Finish, so Running is still true while the
  // caller does its kind's work.
  if (status.Percent != 100) return std::nullopt;
  outcome_ = TOutcome::kCompleted;
  return status;
}

void TOperationRun::Finish(const DFUThreadContext& status) {
  if (!IsDeviceCommand(kind_)) {
    // An erase has no image bytes to count, so no size line is logged.
    if (status.Operation != OPERATION_ERASE)
      host_.Log(Format("Size: %llu", static_cast<unsigned long long>(dfu_.STDFUFILES_GetImageSize(status.hImage))));
    HANDLE image = status.hImage;
    LogResult("[F]STDFUFILES_DestroyImage", dfu_.STDFUFILES_DestroyImage(&image));
  }
  code_ = 0;
  kind_ = TOperationKind::kNone;
  host_.UnlockControls();
}

void TOperationRun::Failed(DFUThreadContext& status, DWORD rc) {
  // failure_ already holds the layer's error copied in Poll. These lines only fill what the layer
  // left empty, and keep a device status the layer already recorded.
  if (!failure_.Failed()) failure_.kind = TErrorKind::kOther;
  if (failure_.message.empty()) failure_.message = HandleSTDFUErrCode("STDFUPRT_GetOperationStatus", rc);
  if (!failure_.statusKnown) {
    failure_.statusKnown = true;  // the last status the device reported
    failure_.bStatus = status.LastDFUStatus.bStatus;
    failure_.bState = status.LastDFUStatus.bState;
  }
  LogResult("[!]STDFUPRT_GetOperationStatus", rc);
  // The stop refills status, and ReleaseImages then destroys the hImage it reports.
  const DWORD stop = dfu_.STDFUPRT_StopOperation(code_, &status);
  LogResult("[!]STDFUPRT_StopOperation", stop);
  ReleaseImages(status.hImage, "[!]");
  code_ = 0;
  kind_ = TOperationKind::kNone;
  outcome_ = TOutcome::kFailed;
  reported_ = true;
  // status.ErrorCode is read as the GetOperationStatus and StopOperation calls left it.
  if (status.ErrorCode == STDFUPRT_UNSUPPORTEDFEATURE) {
    host_.Log("The feature is not supported by this firmware.");
  } else {
    const FailureReport r = BuildFailureReport(status, currentTarget);
    host_.Log(r.headline);
    host_.Log(r.report);
  }
}

}  // namespace oskadi::ops
