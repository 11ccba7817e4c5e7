#pragma once
// The running operation: its launch through the layer, the poll of its
// status, its stop, and how it ended. One runs at a time; what each kind
// does when it completes is up to the caller.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "dfuse/failure.h"
#include "dfuse/layer/dfuse_library.h"
#include "dfuse/types.h"
#include "ops/host.h"

namespace oskadi::ops {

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

// "All bits set", as the layer's flags are passed.
inline constexpr dfuse::BOOL kTrue = -1;

// What an operation is launched for; its completion follows this, never
// what happens to be left elsewhere.
enum class TOperationKind { kNone, kUpgrade, kVerify, kBackup, kErase, kLeave, kMassErase, kUnprotect, kReadCheck, kKeep };

// A command on the whole device: no image goes with it.
inline bool IsDeviceCommand(TOperationKind kind) {
  return kind == TOperationKind::kLeave || kind == TOperationKind::kMassErase || kind == TOperationKind::kUnprotect;
}

class TOperationRun {
 public:
  TOperationRun(dfuse::IDfuseLibrary& dfu, IOperationHost& host) : dfu_(dfu), host_(host) {}
  TOperationRun(const TOperationRun&) = delete;
  TOperationRun& operator=(const TOperationRun&) = delete;

  // The device-interface classes that go into every operation context.
  dfuse::GUID dfuGuid{};
  // The target operations work on, as the failure report names it.
  std::int32_t currentTarget = 0;

  // A new operation starts: its kind, no failure yet, not launched yet.
  void Begin(TOperationKind kind);
  // Launches `operation` on `image` for the selected device; a command on
  // the whole device with LaunchCommand. The result line is logged with
  // `tag` in front. A refusal is reported, sets the failure and leaves the
  // outcome kNotLaunched; the image stays the caller's then.
  struct TImageLaunch {
    dfuse::DWORD operation = 0;
    dfuse::HANDLE image = 0;
    bool skipUnchanged = false;
    bool logHandle = false;  // "hImage: ..." before the result line
  };
  bool Launch(const TImageLaunch& launch, const char* tag);
  bool LaunchCommand(dfuse::TDeviceCommand command, dfuse::DWORD address, const char* tag);

  // A verify's reference image: released with the operation when it fails or
  // is stopped; the verify's completion takes it otherwise.
  dfuse::HANDLE& Reference() { return reference_; }
  const dfuse::DWORD& Code() const { return code_; }

  // One poll. Without a running operation: unlocks the controls once a
  // stopped one has ended. With one: locks them, shows its progress, and
  // returns its final status once it completed (the caller then finishes its
  // kind's work and calls Finish). A failed operation is stopped, its images
  // released and the failure reported here.
  std::optional<dfuse::DFUThreadContext> Poll();
  // After a completed operation's own work: its image's size logged and the
  // image released, the controls unlocked.
  void Finish(const dfuse::DFUThreadContext& status);

  void Abort();

  bool Running() const { return code_ != 0; }
  // An operation runs, or a stopped one has not yet brought its device back
  // to idle: no other may start.
  bool Busy() const { return code_ != 0 || stopping_code_ != 0; }
  bool Stopping() const { return stopping_code_ != 0; }
  TOperationKind Kind() const { return kind_; }

  TOutcome Outcome() const { return outcome_; }
  void SetOutcome(TOutcome outcome) { outcome_ = outcome; }
  // Why the last operation did not complete: the one failure value from the
  // layer (or the file, or the front end's own check) to the outcome; kind
  // kNone when it completed or was aborted.
  const dfuse::TFailure& Failure() const { return failure_; }
  void SetFailure(dfuse::TErrorKind kind, std::string message);
  void SetFailure(dfuse::TFailure failure) { failure_ = std::move(failure); }
  // What the layer said about the call that just failed with `code`.
  void SetLayerFailure(const std::string& func, dfuse::DWORD code);

  void LogResult(const std::string& func, dfuse::DWORD code);
  // The last operation's failure was logged as the layer gave it (the
  // failure report, or the unsupported-feature line): the layer refused its
  // launch, or it failed while it ran.
  bool FailureReported() const { return reported_; }
  // How many operations began (Begin), so a caller tells whether its request started one.
  std::uint32_t Begun() const { return begun_; }

 private:
  dfuse::DFUThreadContext Context(dfuse::DWORD operation) const;
  bool Launched(dfuse::DWORD rc, dfuse::DFUThreadContext& context);
  // True once a stopped operation has ended, saying so when it could not
  // bring its device back to idle.
  bool StopFinished();
  void Failed(dfuse::DFUThreadContext& status, dfuse::DWORD rc);
  void ReleaseImages(dfuse::HANDLE image, const char* tag);
  // Passes on the workarounds the operation applied since the last poll.
  void PassOnNotes();

  dfuse::IDfuseLibrary& dfu_;
  IOperationHost& host_;
  dfuse::DWORD code_ = 0;
  dfuse::DWORD stopping_code_ = 0;
  dfuse::HANDLE reference_ = 0;
  TOperationKind kind_ = TOperationKind::kNone;
  TOutcome outcome_ = TOutcome::kNone;
  dfuse::TFailure failure_;
  std::size_t notes_passed_ = 0;  // of the running operation's
  bool reported_ = false;
  std::uint32_t begun_ = 0;
};

}  // namespace oskadi::ops
