/*
 * Drives one device through a job's steps. StartNext launches a step on the operations, and Tick
 * polls them; at a step's end Tick starts the next step or gives the verdict, which Fail or
 * Succeed set. After Read Unprotect, follow_ tracks the device through its reset (TDeviceReturn)
 * and then through a read that shows whether the protection is gone. A kKeep step reads ranges
 * that TakeBoardFirmware lays over the firmware before the flash. A peek range is read with them
 * but never written back.
 */
#include "cli/device_run.h"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "ops/device_selection.h"
#include "ops/failure_reason.h"

namespace oskadi::cli {

using dfuse::STATUS_errVENDOR;
using dfuse::TErrorKind;
using ops::TOutcome;

namespace {

// A file failure exits with kExitFileError; every other kind counts as a device failure.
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
    case TStep::kKeep: return "read back";
  }
  return "";
}

void TDeviceRun::StartNext(const TJob& job) {
  // next_ moves on before the step runs, so a step that ends at once and calls StartNext again
  // (OnlyPeeked) starts the one after it.
  const TStep step = job.steps[next_++];
  step_ = step;
  console_.StartStep(slot_, StepLabel(step));
  // The hook runs before the firmware is taken, so a stamp it sets with SetStamp is among the
  // patches. If it returns false without calling Fail, the run still ends with "not flashed".
  if (step == TStep::kFlash && before_write_ && !before_write_(*this)) {
    if (!Done()) Fail(kExitFailure, "not flashed");
    return;
  }
  try {
    switch (step) {
      case TStep::kFlash:
        // TakeBoardFirmware has already failed the run when it returns false.
        if (!TakeBoardFirmware()) return;
        ops.SetSkipUnchanged(job.skip_unchanged);
        ops.Download(job.file);
        break;
      case TStep::kVerify: ops.Verify(job.file); break;
      case TStep::kBackup: ops.Upload(job.file); break;
      case TStep::kErase: ops.Erase(); break;
      case TStep::kLeave:
        // A set leave_address is passed as it is, even 0; without it, the start of the image the
        // flash wrote is used.
        ops.Leave(job.leave_address ? job.leave_address : ops.FlashedImageStart());
        break;
      case TStep::kMassErase: ops.MassErase(); break;
      case TStep::kUnprotect:
        // Followed from before the command: the device may be back before it ends.
        if (library_ && library_->Devices().Registry())
          return_ = std::make_unique<TDeviceReturn>(library_->Devices().Registry(), record_);
        // The follower is made before the command is sent. With no library or registry, return_
        // stays null, and Unprotected then fails the run if the device leaves.
        ops.ReadUnprotect();
        break;
      case TStep::kKeep: {
        // Kept and Peeked use this to tell the peek apart from the kept ranges among the bytes
        // read.
        peek_ = job.peek;
        auto ranges = job.keep;
        // The peek range is read in the same pass as the kept ones.
        if (job.peek) ranges.push_back(*job.peek);
        ops.ReadKept(ranges);
        break;
      }
    }
  } catch (const std::exception& e) {
    // Only the firmware file's decryption or its temporary copy throw here.
    Log(e.what());
    Fail(kExitFileError, std::string(StepLabel(step)) + " failed: " + e.what());
    return;
  }
  // While the step is still running, Tick sees its end. Past this point the step was refused at
  // once.
  if (Running()) return;
  if (OnlyPeeked(job)) return;
  // A refusal by the device's map is a device failure, as its kind says.
  Fail(ExitFor(ops.Failure()), FailureText(step));
}

bool TDeviceRun::OnlyPeeked(const TJob& job) {
  // Nothing kept depends on a read that only looked: the flash goes on.
  if (step_ != TStep::kKeep || !job.keep.empty() || next_ >= job.steps.size() || ops.Outcome() == TOutcome::kAborted)
    return false;
  Log("The device cannot be read back: it is flashed");
  console_.EndStep(slot_);
  StartNext(job);
  return true;
}

std::vector<ops::TPatch> TDeviceRun::Kept() const {
  std::vector<ops::TPatch> kept;
  for (const auto& p : ops.KeptBytes())
    if (!peek_ || p.address != peek_->address || p.bytes.size() != peek_->size) kept.push_back(p);
  return kept;
}

std::optional<std::vector<dfuse::BYTE>> TDeviceRun::Peeked() const {
  if (peek_)
    for (const auto& p : ops.KeptBytes())
      if (p.address == peek_->address && p.bytes.size() == peek_->size) return p.bytes;
  // Null when no peek was asked for, or when the read did not bring it back.
  return std::nullopt;
}

std::string TDeviceRun::FailureText(TStep step) const {
  // A failed kKeep step comes before any erase, so the device's memory is untouched.
  if (step == TStep::kKeep)
    return "the kept bytes could not be read, nothing was erased: " + ops::FailureText(ops.Failure());
  return std::string(StepLabel(step)) + " failed: " + ops::FailureText(ops.Failure());
}

bool TDeviceRun::TakeBoardFirmware() {
  // No own copy is needed without a checked firmware, or with neither a stamp nor kept bytes: the
  // operations keep the firmware SetFirmware gave them.
  if (!firmware_ || !firmware_->Ok()) return true;
  const auto kept = Kept();
  if (!stamp_ && kept.empty()) return true;
  // A large file's bytes are read only now, with a device that takes them.
  ops::TFirmwareFailure read;
  const auto image =
      firmware_->firmware.image ? firmware_->firmware.image : ops::LoadFirmwareImage(ops.Codec(), *firmware_, read);
  if (!image) {
    Fail(kExitFileError, "flash failed: " + read.failure.message);
    return false;
  }
  std::vector<ops::TPatch> patches;
  if (stamp_) patches.push_back(*stamp_);
  // Kept bytes go back only where the flash erases: elsewhere they are never touched.
  const dfuse::Image stamped = ops::PatchedImage(*image, patches);
  for (auto& part : ops::KeptInErasedSectors(ops.Selection().map, stamped, kept)) patches.push_back(std::move(part));
  ops.SetFirmware(ops::PatchedFirmware(*firmware_, *image, patches));
  return true;
}

void TDeviceRun::Tick(const TJob& job) {
  if (follow_ == TFollow::kReturn) return AwaitReturn(job);
  try {
    ops.OperationCtlTimer();
  } catch (const std::exception& e) {
    // The backup was read but could not be written out.
    Log(e.what());
    Fail(kExitFileError, std::string("backup failed: the file could not be written: ") + e.what());
    return;
  }
  if (Running()) return;
  if (follow_ == TFollow::kReadCheck) return ReadChecked();
  switch (ops.Outcome()) {
    case TOutcome::kCompleted:
      // The device is followed and read after Read Unprotect only when FollowResets was called;
      // otherwise the completed command is the verdict.
      if (step_ == TStep::kUnprotect && library_) return Unprotected(job);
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
      // Any other outcome fails the step, unless it was a peek-only read that can be passed over.
      if (!OnlyPeeked(job)) Fail(ExitFor(ops.Failure()), FailureText(step_));
      return;
  }
}

void TDeviceRun::Interrupt() {
  if (Done()) return;
  if (follow_ == TFollow::kReturn) {
    Fail(kExitInterrupted, "interrupted while waiting for the device to come back from its reset; "
                           "whether its read protection is gone is not known");
  } else if (Running()) {
    ops.Abort();
    Fail(kExitInterrupted, std::string(StepLabel(step_)) + " interrupted; stopped as Abort does");
  } else {
    Fail(kExitInterrupted, "interrupted before it started");
  }
}

void TDeviceRun::Unprotected(const TJob& job) {
  if (!ops.DeviceLeft()) {
    // It stayed on the bus: it is read as it is.
    Log("The device stays on the bus: reading it to see whether its read protection is gone");
    return StartReadCheck();
  }
  if (!return_) {
    Fail(kExitDeviceError, "unprotect: the device left the bus, and it cannot be followed to see it come back");
    return;
  }
  // Example: a back_within of 60000 ms is logged as 60 s, and 1500 ms as 1 s, because the cast
  // truncates.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(job.back_within).count();
  Log("Waiting for the device to come back at " + record_->path + " (at most " + std::to_string(seconds) + " s)");
  follow_ = TFollow::kReturn;
  // Tick calls AwaitReturn on each poll until the device comes back or the deadline passes.
  deadline_ = std::chrono::steady_clock::now() + job.back_within;
  AwaitReturn(job);
}

void TDeviceRun::AwaitReturn(const TJob& job) {
  if (const auto back = return_->Back()) {
    // Back only matches a device at the same path, so the new record replaces the old one for the
    // same port.
    return_.reset();
    record_ = back;
    Log("The device is back: reading it to see whether its read protection is gone");
    // The returned device is selected again so the read check runs on its new connection. The
    // selection is stored even when it fails, and the failure then ends the run.
    const ops::TSelectedDevice s = ops::SelectDeviceForOperations(*library_, record_, *this);
    ops.SetSelection(s);
    if (!s.Selected()) {
      Fail(kExitDeviceError, "unprotect: the device came back but cannot be read: " + ops::FailureText(s.failure));
      return;
    }
    return StartReadCheck();
  }
  if (std::chrono::steady_clock::now() < deadline_) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(job.back_within).count();
  // Whether the watcher saw the device leave picks the wording: gone from the bus, or merely not
  // answering.
  const bool left = return_->Left();
  return_.reset();
  Fail(kExitDeviceError, std::string("unprotect: Read Unprotect was sent and the device ") +
                             (left ? "left the bus" : "stopped answering") + ", but it did not come back within " +
                             std::to_string(seconds) + " s; whether its read protection is gone is not known");
}

void TDeviceRun::StartReadCheck() {
  follow_ = TFollow::kReadCheck;
  ops.CheckReadable();
  if (!Running()) Fail(kExitDeviceError, "unprotect: the device could not be read: " + ops::FailureText(ops.Failure()));
}

void TDeviceRun::ReadChecked() {
  follow_ = TFollow::kNone;
  const auto& check = ops.ReadCheck();
  if (ops.Outcome() == TOutcome::kCompleted && check.done) {
    char at[16];
    // Example: address 0x8000 prints as 0x00008000; the buffer holds the ten characters and the
    // terminator.
    std::snprintf(at, sizeof at, "0x%08X", static_cast<unsigned>(check.address));
    Succeed(check.erased ? "read protection removed: the device reads again, its memory erased"
                         : std::string("read protection removed: the device reads again, but its memory at ") + at +
                               " is not erased");
    return;
  }
  const auto& failure = ops.Failure();
  if (ops.Outcome() == TOutcome::kAborted) {
    Fail(kExitInterrupted, "interrupted");
  } else if (failure.statusKnown && failure.bStatus == STATUS_errVENDOR) {
    Fail(kExitDeviceError, "unprotect failed: the device is still read-protected (it refuses to be read: errVENDOR)");
  } else {
    Fail(ExitFor(failure), "unprotect: the device could not be read afterwards: " + ops::FailureText(failure));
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
      case TStep::kUnprotect: done.push_back("Read Unprotect sent"); break;
      case TStep::kKeep: break;  // said with the flash
    }
  }
  std::string text;
  for (std::size_t i = 0; i < done.size(); ++i)
    text += (i == 0 ? "" : i + 1 == done.size() ? " and " : ", ") + done[i];
  return text.empty() ? "done" : text;
}

std::string TDeviceRun::FlashedText() const {
  const auto& skip = ops.SkipReport();
  std::vector<std::string> notes;
  if (skip.done && skip.readBackRefused)
    notes.push_back("the device cannot be read back: every sector flashed");
  else if (skip.done)
    notes.push_back(std::to_string(skip.skipped) + " of " + std::to_string(skip.planned) + " sectors unchanged, skipped");
  if (const std::size_t kept = Kept().size())
    notes.push_back(std::to_string(kept) + (kept == 1 ? " range" : " ranges") + " kept");
  std::string text = "flashed";
  for (std::size_t i = 0; i < notes.size(); ++i) text += (i == 0 ? " (" : "; ") + notes[i];
  return notes.empty() ? text : text + ")";
}

}  // namespace oskadi::cli
