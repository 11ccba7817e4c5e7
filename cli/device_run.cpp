#include "cli/device_run.h"

#include <exception>

namespace oskadi::cli {

using ops::TOutcome;

const char* StepLabel(TStep s) {
  switch (s) {
    case TStep::kFlash: return "flash";
    case TStep::kVerify: return "verify";
    case TStep::kBackup: return "backup";
    case TStep::kErase: return "erase";
  }
  return "";
}

void TDeviceRun::StartNext(const TJob& job) {
  const TStep step = job.steps[next_++];
  step_ = step;
  console_.StartStep(slot_, StepLabel(step));
  try {
    switch (step) {
      case TStep::kFlash: ops.Download(job.file); break;
      case TStep::kVerify: ops.Verify(job.file); break;
      case TStep::kBackup: ops.Upload(job.file); break;
      case TStep::kErase: ops.Erase(); break;
    }
  } catch (const std::exception& e) {
    // Only the firmware file's decryption or its temporary copy throw here.
    Log(e.what());
    Fail(kExitFileError, std::string(StepLabel(step)) + " failed: file error");
    return;
  }
  if (Running()) return;
  const bool file_step = step == TStep::kFlash || step == TStep::kVerify;
  // The map's refusal is the device's: what it describes cannot take the step.
  if (ops.Outcome() == TOutcome::kNotLaunched && (ops.LaunchRefused() || ops.MapRefused()))
    Fail(kExitDeviceError, std::string(StepLabel(step)) + " failed: device error");
  else
    Fail(file_step ? kExitFileError : kExitDeviceError,
         std::string(StepLabel(step)) + " failed: " + (file_step ? "file error" : "device error"));
}

void TDeviceRun::Tick(const TJob& job) {
  try {
    ops.OperationCtlTimer();
  } catch (const std::exception& e) {
    // The backup was read but could not be written out.
    Log(e.what());
    Fail(kExitFileError, "backup failed: the file could not be written");
    return;
  }
  if (Running()) return;
  switch (ops.Outcome()) {
    case TOutcome::kCompleted:
      if (next_ < job.steps.size()) {
        console_.EndStep(slot_);
        StartNext(job);
        return;
      }
      Succeed(SuccessText(job));
      return;
    case TOutcome::kVerifyDifferent: Fail(kExitVerifyDiff, "verify difference"); return;
    case TOutcome::kBackupFailed: Fail(kExitFileError, "backup failed: the file could not be written"); return;
    case TOutcome::kAborted: Fail(kExitInterrupted, "interrupted"); return;
    default: Fail(kExitDeviceError, std::string(StepLabel(step_)) + " failed: device error"); return;
  }
}

void TDeviceRun::Interrupt() {
  if (Done()) return;
  if (Running()) {
    ops.Abort();
    Fail(kExitInterrupted, std::string(StepLabel(step_)) + " interrupted; stopped as Abort does");
  } else {
    Fail(kExitInterrupted, "interrupted before it started");
  }
}

std::string TDeviceRun::SuccessText(const TJob& job) const {
  if (job.steps.size() == 2) return "flashed and verified";
  switch (job.steps[0]) {
    case TStep::kFlash: return "flashed";
    case TStep::kVerify: return "verified";
    case TStep::kBackup: return "backed up to " + job.file;
    case TStep::kErase: return "erased";
  }
  return "done";
}

}  // namespace oskadi::cli
