#include "cli/device_run.h"

#include <exception>

#include "ops/failure_reason.h"

namespace oskadi::cli {

using dfuse::TErrorKind;
using ops::TOutcome;

namespace {

int ExitFor(const dfuse::TFailure& failure) {
  return failure.kind == TErrorKind::kFile ? kExitFileError : kExitDeviceError;
}

}  // namespace

const char* StepLabel(TStep s) {
  switch (s) {
    case TStep::kFlash: return "flash";
    case TStep::kVerify: return "verify";
    case TStep::kBackup: return "backup";
    case TStep::kErase: return "erase";
    case TStep::kLeave: return "leave";
    case TStep::kMassErase: return "mass erase";
    case TStep::kUnprotect: return "unprotect";
  }
  return "";
}

void TDeviceRun::StartNext(const TJob& job) {
  const TStep step = job.steps[next_++];
  step_ = step;
  console_.StartStep(slot_, StepLabel(step));
  try {
    switch (step) {
      case TStep::kFlash:
        ops.SetSkipUnchanged(job.skip_unchanged);
        ops.Download(job.file);
        break;
      case TStep::kVerify: ops.Verify(job.file); break;
      case TStep::kBackup: ops.Upload(job.file); break;
      case TStep::kErase: ops.Erase(); break;
      case TStep::kLeave:
        ops.Leave(job.leave_address ? job.leave_address : ops.FlashedImageStart());
        break;
      case TStep::kMassErase: ops.MassErase(); break;
      case TStep::kUnprotect: ops.ReadUnprotect(); break;
    }
  } catch (const std::exception& e) {
    // Only the firmware file's decryption or its temporary copy throw here.
    Log(e.what());
    Fail(kExitFileError, std::string(StepLabel(step)) + " failed: " + e.what());
    return;
  }
  if (Running()) return;
  // A refusal by the device's map is a device failure, as its kind says.
  Fail(ExitFor(ops.Failure()), std::string(StepLabel(step)) + " failed: " + ops::FailureText(ops.Failure()));
}

void TDeviceRun::Tick(const TJob& job) {
  try {
    ops.OperationCtlTimer();
  } catch (const std::exception& e) {
    // The backup was read but could not be written out.
    Log(e.what());
    Fail(kExitFileError, std::string("backup failed: the file could not be written: ") + e.what());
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
    case TOutcome::kBackupFailed:
      Fail(kExitFileError, "backup failed: " + ops::FailureReason(TOutcome::kBackupFailed, ops.Failure()));
      return;
    case TOutcome::kAborted: Fail(kExitInterrupted, "interrupted"); return;
    default:
      Fail(ExitFor(ops.Failure()), std::string(StepLabel(step_)) + " failed: " + ops::FailureText(ops.Failure()));
      return;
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
  std::vector<std::string> done;
  for (const TStep step : job.steps) {
    switch (step) {
      case TStep::kFlash: done.push_back(FlashedText()); break;
      case TStep::kVerify: done.push_back("verified"); break;
      case TStep::kBackup: done.push_back("backed up to " + job.file); break;
      case TStep::kErase: done.push_back("erased"); break;
      case TStep::kLeave: done.push_back("started its firmware (left DFU mode)"); break;
      case TStep::kMassErase: done.push_back("erased (mass erase)"); break;
      case TStep::kUnprotect: done.push_back("read protection removed; its memory is erased and it resets"); break;
    }
  }
  std::string text;
  for (std::size_t i = 0; i < done.size(); ++i)
    text += (i == 0 ? "" : i + 1 == done.size() ? " and " : ", ") + done[i];
  return text.empty() ? "done" : text;
}

std::string TDeviceRun::FlashedText() const {
  const auto& skip = ops.SkipReport();
  if (!skip.done) return "flashed";
  if (skip.readBackRefused) return "flashed (the device cannot be read back: every sector flashed)";
  return "flashed (" + std::to_string(skip.skipped) + " of " + std::to_string(skip.planned) +
         " sectors unchanged, skipped)";
}

}  // namespace oskadi::cli
