#pragma once
// One launched operation: its context under a lock, its stop flag, and the
// body that runs on the operation's own thread.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dfuse/failure.h"
#include "dfuse/image.h"
#include "dfuse/plan.h"
#include "dfuse/types.h"
#include "dfuse/usb/device.h"
#include "dfuse/usb/layout.h"
#include "dfuse/usb/quirks.h"
#include "dfuse/usb/registry.h"
#include "dfuse/usb/requests.h"

namespace oskadi::dfuse::usb {

// A DfuSe command on the whole device, run instead of an operation on an image.
struct DeviceCommand {
  TDeviceCommand kind = TDeviceCommand::kLeave;
  DWORD address = 0;  // where the firmware starts, for kLeave
};

struct OperationOptions {
  WaitLimits limits;
  Clock* clock = nullptr;  // the steady clock when null
  std::optional<DeviceCommand> command;
  unsigned disabledQuirks = 0;  // Quirk bits whose rows are not applied
  // Told once per operation of each quirk row that fires, in words.
  std::function<void(const std::string&)> onNote;
};

// The GETSTATUS after a read unprotect lasts as long as the mass erase it
// does, which no poll timeout announces; so may a mass erase's on a part
// whose family the layer does not know.
inline constexpr unsigned kMassEraseStatusTimeoutMs = 35000;

class Operation {
 public:
  // `device` is the device the context's path names with its record, as the
  // registry holds them (null when it is not present). The body opens it
  // once and takes its interface, alternate settings, functional descriptor
  // and memory layouts from the record: it asks the device only what the
  // operation itself needs.
  Operation(std::shared_ptr<UsbContext> ctx, DeviceRegistry::Present device, const DFUThreadContext& context,
            std::shared_ptr<Image> image, OperationOptions options);

  // The body; runs on the operation's thread.
  void Run();

  // A snapshot of the context, and the failure code once it failed (0 before).
  DFUThreadContext Snapshot(DWORD* failure = nullptr) const;
  void RequestStop() { stop_ = true; }
  bool Finished() const { return finished_; }
  // Once finished: whether the device was left in dfuIDLE (a stopped or failed
  // operation tries, within a bound; a device that keeps busy is given up on).
  bool ReturnedToIdle() const { return returned_to_idle_; }
  // Why it failed: the failing step in words, its kind, and the device's
  // status when the device reported the failure.
  TFailure Error() const;
  // The quirk rows that fired, in words, in the order they did.
  std::vector<std::string> Notes() const;

  std::thread thread;
  std::string deviceKey;

 private:
  DWORD Body();
  DWORD Upgrade();
  DWORD Upload();
  DWORD Erase();
  DWORD Leave(std::optional<DWORD> address);
  DWORD MassErase();
  DWORD ReadUnprotect();
  DWORD MakePlan(DWORD operation, Plan& plan);
  DWORD EraseSectors(const std::vector<Sector>& sectors);
  // Reads `blocks` into `into`, each run after its own Set Address; after a
  // block, `next(block)` false passes over the rest of its element. With
  // `stalled`, a stalled UPLOAD ends the read there without a failure and
  // sets it. With `spool`, the bytes go there instead, in element order.
  DWORD ReadBlocks(const Plan& read, std::vector<ImageElement>& into,
                   const std::function<bool(const Transfer&)>& next, bool* stalled, ImageSpool* spool = nullptr);
  // Reads the touched sectors back and drops from `plan` those that already
  // hold what the upgrade would leave there.
  DWORD SkipUnchanged(Plan& plan, double flashWeight);
  DWORD FromWait(const WaitResult& w);
  // Sends a DfuSe command or a block and waits for the device to be done
  // with it; `step` ("erase 0x08000000") heads a failure's words.
  DWORD Exchange(const std::string& step, const std::function<int()>& send, bool clearStuckBusy = false);
  // Notes what the waiter had to work around.
  void Noted(const WaitResult& w);
  void Fired(Quirk q);
  DWORD FromUsb(int rc, const std::string& what);
  DWORD Fail(DWORD code, std::string text, TErrorKind kind = TErrorKind::kOther);
  DWORD FailReported(DWORD code, std::string text, const TDFUSTATUS& status);
  // Puts the step ("erase 0x08000000") before the words of a failure `c`.
  DWORD During(const std::string& step, DWORD c);
  DWORD Stopped();
  void SetPhase(DWORD phase);
  DWORD Phase() const;
  void AddDone(double weight);

  std::shared_ptr<UsbContext> usb_;  // outlives device_ and dev_
  DeviceRegistry::Record record_;
  DeviceIdentity identity_;  // what picks the quirk table's rows
  DeviceRef device_;
  std::shared_ptr<Image> image_;
  OperationOptions options_;
  SteadyClock steady_;

  mutable std::mutex mutex_;
  DFUThreadContext ctx_;
  DWORD failure_ = 0;
  TFailure error_;
  bool frozen_ = false;  // after a failure the context keeps the failing request
  double total_weight_ = 0;
  double done_weight_ = 0;

  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> returned_to_idle_{false};

  std::unique_ptr<OpenDfuDevice> dev_;
  std::unique_ptr<DfuRequests> rq_;
  std::unique_ptr<DeviceWaiter> waiter_;
  MemoryLayout layout_;
  WORD transfer_size_ = 0;
  WORD download_size_ = 0;  // of DNLOAD data blocks: transfer_size_ unless a quirk says less
  Quirks quirks_;
  WaitLimits limits_;            // as the quirk table set them for this device
  bool erase_may_stick_ = false;  // the erase in flight is one the table says stays busy
  bool reset_ = false;  // the device reset to apply the option bytes just written: nothing more to ask it
  unsigned fired_ = 0;  // Quirk bits noted already
  std::vector<std::string> notes_;
  BYTE attributes_ = 0;  // bmAttributes of the DFU functional descriptor
};

}  // namespace oskadi::dfuse::usb
