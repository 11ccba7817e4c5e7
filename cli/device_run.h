#pragma once
// One device's part in a device command: the operations' host, the steps it
// runs one after the other, and its verdict.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/console.h"
#include "cli/device_return.h"
#include "cli/escape.h"
#include "dfuse/address_range.h"
#include "dfuse/layer/dfuse_library.h"
#include "dfuse/layer/library.h"
#include "dfuse/usb/record.h"
#include "ops/flash_operations.h"

namespace oskadi::cli {

// kKeep reads the kept ranges ahead of the flash that writes them back.
enum class TStep { kFlash, kVerify, kBackup, kErase, kLeave, kMassErase, kUnprotect, kKeep };

const char* StepLabel(TStep s);

struct TJob {
  std::vector<TStep> steps{};  // run one after the other on each device
  std::string file{};          // the firmware file, or the backup's output
  std::optional<dfuse::DWORD> raw_address{};  // the firmware file is a raw binary, placed here
  // Where kLeave starts the firmware; none: where the flash before it began
  // (its vector table), else the start of the device's memory.
  std::optional<dfuse::DWORD> leave_address{};
  bool skip_unchanged = false;  // flash only the sectors that differ
  // How long a device that resets after Read Unprotect may take to come back.
  std::chrono::milliseconds back_within{std::chrono::seconds(60)};
  std::vector<dfuse::AddressRange> keep{};  // read first, written back with the image
  // Read with the kept ranges and never written back: what the device holds
  // there, for the caller to look at before the write. A device that cannot
  // be read goes on to the flash all the same.
  std::optional<dfuse::AddressRange> peek{};
};

class TDeviceRun final : public ops::IOperationHost {
 public:
  using TRecord = std::shared_ptr<const dfuse::usb::DeviceRecord>;
  // `record`, as the device choice or the station's watcher had it, is the
  // device; the layer's calls take its path.
  TDeviceRun(dfuse::IDfuseLibrary& dfu, IRunDisplay& console, std::size_t slot, TRecord record, bool prefixed)
      : ops(dfu, *this),
        record_(std::move(record)),
        prefix_(prefixed ? record_->path + ": " : ""),
        console_(console),
        slot_(slot) {}

  void Log(const std::string& text) override { console_.Log(prefix_, text); }
  std::optional<std::string> SelectedDeviceLink() override { return record_->path; }
  void ShowProgress(int percent, const std::string& bytes) override {
    console_.Progress(slot_, prefix_, percent, bytes);
  }
  std::string DisplayName(const std::string& name) override { return Escaped(name); }
  // The layer says so on standard error already, once per operation.
  void Note(const std::string&) override {}

  const TRecord& Record() const { return record_; }
  const std::string& Path() const { return record_->path; }
  bool Running() const { return ops.Running(); }
  bool Stopping() const { return ops.Stopping(); }
  bool Done() const { return exit_.has_value(); }
  int Exit() const { return exit_.value_or(kExitOk); }
  // The verdict; for a failure, with its reason ("flash failed: erase
  // 0x08000000: device reported errERASE in dfuERROR").
  const std::string& Result() const { return result_; }

  void Fail(int code, const std::string& why) {
    exit_ = code;
    result_ = why;
    console_.EndStep(slot_);
  }
  void Succeed(const std::string& what) {
    exit_ = kExitOk;
    result_ = what;
    console_.EndStep(slot_);
  }

  // A device that resets after Read Unprotect is followed on the bus of
  // `library` until it is back, then read, so the verdict says what the
  // device shows rather than what the command should have done. Without
  // it, the verdict is what the command reported.
  void FollowResets(dfuse::TDfuseLibrary& library) { library_ = &library; }
  // The firmware this device is flashed with, and its own value to lay over
  // it; the bytes a kKeep step read are laid over it as well.
  void SetFirmware(std::shared_ptr<const ops::TFirmwareLoad> firmware, std::optional<ops::TPatch> stamp = {}) {
    firmware_ = firmware;
    stamp_ = std::move(stamp);
    ops.SetFirmware(std::move(firmware));
  }

  // Called just before the flash writes: the last moment to hand the device
  // its value (SetStamp). False ends the run; it has said why (Fail).
  using TBeforeWrite = std::function<bool(TDeviceRun&)>;
  void SetBeforeWrite(TBeforeWrite before) { before_write_ = std::move(before); }
  void SetStamp(std::optional<ops::TPatch> stamp) { stamp_ = std::move(stamp); }
  // The device's bytes of the job's peek range, when the kKeep step read them.
  std::optional<std::vector<dfuse::BYTE>> Peeked() const;

  // Launches steps_[next_]; a refusal ends this device's run.
  void StartNext(const TJob& job);

  // One poll; at the end of a step, the next one or the verdict.
  void Tick(const TJob& job);

  void Interrupt();

  ops::TFlashOperations ops;

 private:
  // After Read Unprotect: the device's return awaited, then its read.
  enum class TFollow { kNone, kReturn, kReadCheck };
  void Unprotected(const TJob& job);
  void AwaitReturn(const TJob& job);
  void StartReadCheck();
  void ReadChecked();
  std::string SuccessText(const TJob& job) const;
  std::string FailureText(TStep step) const;
  // After a failed kKeep step that only peeked: the next step starts, true.
  bool OnlyPeeked(const TJob& job);
  // The kept ranges read, without the peek.
  std::vector<ops::TPatch> Kept() const;
  // Hands the operations this device's own copy of the firmware.
  // False when it failed the run (the file no longer reads as checked).
  bool TakeBoardFirmware();
  std::string FlashedText() const;

  TRecord record_;  // never null
  std::string prefix_;
  IRunDisplay& console_;
  std::size_t slot_;
  std::size_t next_ = 0;
  TStep step_ = TStep::kFlash;
  std::optional<int> exit_;
  std::string result_;
  dfuse::TDfuseLibrary* library_ = nullptr;
  std::unique_ptr<TDeviceReturn> return_;
  TFollow follow_ = TFollow::kNone;
  std::chrono::steady_clock::time_point deadline_{};
  std::shared_ptr<const ops::TFirmwareLoad> firmware_;
  std::optional<ops::TPatch> stamp_;
  std::optional<dfuse::AddressRange> peek_;
  TBeforeWrite before_write_;
};

}  // namespace oskadi::cli
