#include "dfuse/usb/operation.h"

#include <libusb.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include "dfuse/address_range.h"
#include "dfuse/result_codes.h"
#include "dfuse/usb/error_kind.h"

namespace oskadi::dfuse::usb {
namespace {

constexpr DWORD kStopped = 1;  // internal: the body ended on a stop request

// A device that leaves DFU mode or resets may drop off the bus before or
// while it answers: its disappearance is the expected end.
bool Vanished(int rc) { return rc == LIBUSB_ERROR_IO || rc == LIBUSB_ERROR_NO_DEVICE; }

// The ROM bootloaders name the target of their option bytes so ("Option
// Bytes", Artery's "Option Byte"); most apply a written block by resetting.
bool OptionBytesTarget(const std::string& name) {
  constexpr std::string_view kName = "option byte";
  if (name.size() < kName.size()) return false;
  for (std::size_t i = 0; i < kName.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(name[i])) != kName[i]) return false;
  return true;
}

// Relative cost per byte, from STM32F4 figures: a 128 KiB sector erases in
// about 2 s, a 2 KiB block programs in about 105 ms.
constexpr double kEraseCost = 15;
constexpr double kWriteCost = 51;
constexpr double kReadCost = 5;

}  // namespace

Operation::Operation(std::shared_ptr<UsbContext> ctx, DeviceRegistry::Present device, const DFUThreadContext& context,
                     std::shared_ptr<Image> image, OperationOptions options)
    : usb_(std::move(ctx)),
      record_(std::move(device.record)),
      device_(std::move(device.device)),
      image_(std::move(image)),
      options_(options),
      ctx_(context) {
  if (record_) identity_ = DeviceIdentity::Of(*record_);
  ctx_.Percent = 0;
  ctx_.ErrorCode = 0;
  ctx_.wTransferSize = 0;
  ctx_.LastDFUStatus = {};
  ctx_.CurrentRequest = 0;
  ctx_.CurrentNBlock = 0;
  ctx_.CurrentLength = 0;
  ctx_.SectorsPlanned = 0;
  ctx_.SectorsSkipped = 0;
  ctx_.bReadBackRefused = 0;
  ctx_.bDeviceLeft = 0;
  if (!options_.clock) options_.clock = &steady_;
  // A read lands in the elements' own bytes, never in borrowed ones; done
  // here, before the operation's thread, so the sizes never change under it.
  if (image_ && context.Operation == OPERATION_UPLOAD)
    for (ImageElement& e : image_->elements)
      if (e.Lent()) {
        e.claimed = e.lent.size();
        e.lent = {};
        e.lender.reset();
      }
}

DFUThreadContext Operation::Snapshot(DWORD* failure) const {
  std::lock_guard lock(mutex_);
  if (failure) *failure = failure_;
  return ctx_;
}

TFailure Operation::Error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

std::vector<std::string> Operation::Notes() const {
  std::lock_guard lock(mutex_);
  return notes_;
}

void Operation::Fired(Quirk q) {
  const QuirkRow* row = quirks_.Row(q);
  if (!row) return;
  std::string text;
  {
    std::lock_guard lock(mutex_);
    if (fired_ & static_cast<unsigned>(q)) return;
    fired_ |= static_cast<unsigned>(q);
    text = Quirks::Text(*row);
    notes_.push_back(text);
  }
  if (options_.onNote) options_.onNote(text);
}

void Operation::Noted(const WaitResult& w) {
  if (w.stallsRetried) Fired(Quirk::kRetryStalledPoll);
  if (w.unstuck) Fired(Quirk::kClearStuckErase);
}

DWORD Operation::Exchange(const std::string& step, const std::function<int()>& send, bool clearStuckBusy) {
  const std::uint32_t resends = quirks_.Value(Quirk::kClearStalledStatus, 0);
  for (std::uint32_t attempt = 0;; ++attempt) {
    if (const int rc = send(); rc < 0) return FromUsb(rc, step);
    const WaitResult w = waiter_->WaitWhileBusy(clearStuckBusy);
    Noted(w);
    if (w.outcome == WaitOutcome::kUsbError && w.usbError == LIBUSB_ERROR_PIPE && attempt < resends && !stop_) {
      // The request was not carried out: clear the error and send it again.
      Fired(Quirk::kClearStalledStatus);
      if (const DWORD c = During(step, FromWait(waiter_->BringToIdle())); c != STDFUPRT_NOERROR) return c;
      continue;
    }
    return During(step, FromWait(w));
  }
}

void Operation::Run() {
  DWORD code = STDFUPRT_UNEXPECTEDERROR;
  try {
    code = Body();
    if (code != STDFUPRT_NOERROR && waiter_) {
      // Leave the device usable: a stopped or failed operation still ends in
      // dfuIDLE where it can, within a bound, since whoever stopped it waits
      // for this end: two of the device's poll timeouts, at least 10 s.
      {
        std::lock_guard lock(mutex_);
        frozen_ = code != kStopped;
      }
      // The way back goes through the quirk table like every other request
      // sequence: the same limits (a long mass erase is waited out), and an
      // erase that stays busy is ended as the row says.
      auto bound = std::max<std::chrono::milliseconds>(2 * waiter_->LongestPollTimeout(), options_.limits.returnToIdle);
      if (Phase() == PHASE_MASS_ERASE)
        bound = std::max<std::chrono::milliseconds>(bound, std::chrono::milliseconds(2 * limits_.statusTransferTimeoutMs));
      DeviceWaiter back(*rq_, *options_.clock, limits_);
      back.SetDeadline(options_.clock->Now() + bound);
      back.KnowPollTimeout(waiter_->LongestPollTimeout());
      const bool stuck = erase_may_stick_;
      const WaitResult w = back.BringToIdle(stuck);
      returned_to_idle_ = w.Ok();
      if (returned_to_idle_) Noted(w);
      if (stuck && returned_to_idle_) Fired(Quirk::kClearStuckErase);
    } else {
      returned_to_idle_ = true;  // finished in dfuIDLE, or never reached the device
    }
  } catch (const std::exception& e) {  // bad_alloc and the like: a failure, never a crash
    Fail(STDFUPRT_UNEXPECTEDERROR, e.what());
  }
  waiter_.reset();
  rq_.reset();
  dev_.reset();  // release the interface before anyone can see the end
  image_.reset();
  std::lock_guard lock(mutex_);
  frozen_ = true;
  if (code == STDFUPRT_NOERROR) {
    ctx_.Percent = 100;
  } else if (code != kStopped) {
    failure_ = code;
    ctx_.ErrorCode = code;
  }
  finished_ = true;
}

DWORD Operation::Fail(DWORD code, std::string text, TErrorKind kind) {
  std::lock_guard lock(mutex_);
  if (!frozen_) {
    frozen_ = true;
    error_ = {};
    error_.kind = kind;
    error_.message = std::move(text);
  }
  return code;
}

DWORD Operation::FailReported(DWORD code, std::string text, const TDFUSTATUS& status) {
  std::lock_guard lock(mutex_);
  if (!frozen_) {
    frozen_ = true;
    error_ = {TErrorKind::kDeviceStatus, std::move(text), true, status.bStatus, status.bState};
  }
  return code;
}

DWORD Operation::During(const std::string& step, DWORD c) {
  if (c != STDFUPRT_NOERROR && c != kStopped) {
    std::lock_guard lock(mutex_);
    error_.message = step + ": " + error_.message;
  }
  return c;
}

DWORD Operation::Stopped() { return kStopped; }

void Operation::SetPhase(DWORD phase) {
  std::lock_guard lock(mutex_);
  if (!frozen_) ctx_.CurrentPhase = phase;
}

DWORD Operation::Phase() const {
  std::lock_guard lock(mutex_);
  return ctx_.CurrentPhase;
}

void Operation::AddDone(double weight) {
  std::lock_guard lock(mutex_);
  done_weight_ += weight;
  if (total_weight_ > 0) {
    const double p = done_weight_ * 100.0 / total_weight_;
    ctx_.Percent = static_cast<BYTE>(std::min(99.0, p));  // 100 only once really finished
  }
}

DWORD Operation::FromWait(const WaitResult& w) {
  switch (w.outcome) {
    case WaitOutcome::kDone: return STDFUPRT_NOERROR;
    case WaitOutcome::kStopped: return Stopped();
    case WaitOutcome::kDeviceError:
      return FailReported(STDFUPRT_DFUERROR, DeviceReportedText(w.status.bStatus, w.status.bState), w.status);
    case WaitOutcome::kUsbError:
      return Fail(STDFUPRT_UNEXPECTEDERROR, "GETSTATUS: " + UsbErrorText(w.usbError), KindOfUsbError(w.usbError));
    case WaitOutcome::kTimedOut:
      return Fail(STDFUPRT_RETRYERROR, "device still busy past the wait's bounds", TErrorKind::kTimeout);
    case WaitOutcome::kBadState:
      return Fail(STDFUPRT_BADFIRMWARESTATEMACHINE, "device in unexpected state " + DfuStateName(w.status.bState));
  }
  return Fail(STDFUPRT_UNEXPECTEDERROR, "unknown wait outcome");
}

DWORD Operation::FromUsb(int rc, const std::string& what) {
  std::string text = what + ": " + UsbErrorText(rc);
  if (rc == LIBUSB_ERROR_PIPE && rq_) {
    // A stalled request leaves its reason in the device's status; read it
    // but keep the failed request in the report.
    DFUThreadContext keep;
    {
      std::lock_guard lock(mutex_);
      keep = ctx_;
    }
    TDFUSTATUS st;
    const int s = rq_->GetStatus(st);
    {
      std::lock_guard lock(mutex_);
      ctx_.CurrentRequest = keep.CurrentRequest;
      ctx_.CurrentNBlock = keep.CurrentNBlock;
      ctx_.CurrentLength = keep.CurrentLength;
    }
    if (s >= 0 && st.bState == STATE_DFU_ERROR)
      return FailReported(STDFUPRT_DFUERROR, what + ": " + DeviceReportedText(st.bStatus, st.bState), st);
  }
  return Fail(STDFUPRT_UNEXPECTEDERROR, text, KindOfUsbError(rc));
}

DWORD Operation::Body() {
  DWORD kind;
  std::string link;
  {
    std::lock_guard lock(mutex_);
    kind = ctx_.Operation;
    link.assign(ctx_.szDevLink, strnlen(ctx_.szDevLink, sizeof ctx_.szDevLink));
  }
  if (kind == OPERATION_DETACH) return Fail(STDFUPRT_UNSUPPORTEDFEATURE, "DETACH is for run-time mode only");

  OpenDfuDevice::Error err;
  {
    std::lock_guard lock(mutex_);
    ctx_.CurrentRequest = STDFU_RQ_OPEN;
  }
  if (device_ && !record_->DfuMode())  // as its configuration descriptor said when it arrived
    err = {STDFU_RQ_GET_CONFIGURATION_DESCRIPTOR, LIBUSB_ERROR_NOT_FOUND, "no DFU-mode interface"};
  else
    dev_ = OpenDfuDevice::Open(device_.get(), device_ ? record_->interfaceNumber : 0, err);
  device_.reset();
  if (!dev_) {
    {
      std::lock_guard lock(mutex_);
      ctx_.CurrentRequest = err.request;
    }
    return Fail(STDFUPRT_UNEXPECTEDERROR, link + ": " + err.text, KindOfUsbError(err.usbError));
  }
  const BYTE alternate = image_ ? image_->alternate : 0;
  const AlternateRecord* alt = record_->Alternate(alternate);
  {
    std::lock_guard lock(mutex_);
    ctx_.CurrentRequest = STDFU_RQ_SELECT_ALTERNATE;
  }
  if (!alt) return Fail(STDFUPRT_BADPARAMETER, "no alternate setting " + std::to_string(alternate));
  if (const int rc = dev_->SelectAlternate(alternate); rc < 0) return FromUsb(rc, "selecting the alternate setting");

  {
    std::lock_guard lock(mutex_);
    ctx_.CurrentRequest = STDFU_RQ_GET_DFU_DESCRIPTOR;
  }
  const auto& fd = record_->functional;
  if (!fd) return Fail(STDFUPRT_UNEXPECTEDERROR, "no DFU functional descriptor");
  transfer_size_ = ClampTransferSize(fd->wTransferSize, record_->bMaxPacketSize0);
  attributes_ = fd->bmAttributes;
  {
    std::lock_guard lock(mutex_);
    ctx_.wTransferSize = transfer_size_;
  }
  const bool leave = kind == OPERATION_RETURN;
  if (!leave) {
    if (fd->bcdDFUVersion != kDfuseVersion)
      return Fail(STDFUPRT_UNSUPPORTEDFEATURE, "not a DfuSe device (bcdDFUVersion " + std::to_string(fd->bcdDFUVersion) + ")");
    if (kind == OPERATION_UPLOAD && !(fd->bmAttributes & ATTR_UPLOAD_CAPABLE))
      return Fail(STDFUPRT_UNSUPPORTEDFEATURE, "device cannot upload");
    if (kind != OPERATION_UPLOAD && !(fd->bmAttributes & ATTR_DNLOAD_CAPABLE))
      return Fail(STDFUPRT_UNSUPPORTEDFEATURE, "device cannot download");
  }
  quirks_ = Quirks::For(identity_, options_.disabledQuirks);
  // Leaving without an address starts the firmware at the start of the memory.
  if (!leave || (fd->bcdDFUVersion == kDfuseVersion && !options_.command)) {
    {
      std::lock_guard lock(mutex_);
      ctx_.CurrentRequest = STDFU_RQ_GET_STRING_DESCRIPTOR;
    }
    LayoutParse unread;
    if (alt->failure) {
      // Its string could not be read when the device arrived; this operation needs it.
      std::string text;
      if (const int rc = StringReader(dev_->handle()).Read(alt->iInterface, text); rc < 0)
        return FromUsb(rc, "reading the memory layout");
      unread = ParseMemoryLayout(text);
    }
    const bool corrected = alt->Corrected(options_.disabledQuirks);
    if (corrected) Fired(static_cast<Quirk>(alt->correctedBy));
    const LayoutParse& parsed = corrected ? *alt->corrected : alt->failure ? unread : alt->parsed;
    if (!parsed.Ok()) return Fail(STDFUPRT_BADPARAMETER, "memory layout: " + parsed.error);
    layout_ = parsed.layout;
  }

  DfuRequests::Hooks hooks;
  hooks.onRequest = [this](DWORD request, DWORD block, DWORD length) {
    std::lock_guard lock(mutex_);
    if (frozen_) return;
    ctx_.CurrentRequest = request;
    if (request == STDFU_RQ_DOWNLOAD || request == STDFU_RQ_UPLOAD) {
      ctx_.CurrentNBlock = block;
      ctx_.CurrentLength = length;
      // Data blocks are numbered from 2; 0 carries the DfuSe commands.
      if (block >= 2) ctx_.CurrentPhase = request == STDFU_RQ_DOWNLOAD ? PHASE_WRITE : PHASE_READ;
    }
  };
  hooks.onStatus = [this](const TDFUSTATUS& s) {
    std::lock_guard lock(mutex_);
    if (!frozen_) ctx_.LastDFUStatus = s;
  };
  rq_ = std::make_unique<DfuRequests>(*dev_, dev_->interfaceNumber(), std::move(hooks));
  download_size_ = static_cast<WORD>(std::min<std::uint32_t>(transfer_size_, quirks_.Value(Quirk::kDownloadBlock, transfer_size_)));
  WaitLimits limits = options_.limits;
  // A part of a known family gets what its rows say and nothing else: there a
  // stalled poll is an error and a mass erase keeps the time it announces. A
  // part nobody knows gets the lenient defaults, in case it is one that needs them.
  const bool known = FindFamily(identity_) != nullptr;
  limits.maxStallRetries = quirks_.Value(Quirk::kRetryStalledPoll, known ? 0 : limits.maxStallRetries);
  if (options_.command && options_.command->kind == TDeviceCommand::kMassErase)
    limits.statusTransferTimeoutMs = std::max(
        limits.statusTransferTimeoutMs, quirks_.Value(Quirk::kLongMassErase, known ? 0 : kMassEraseStatusTimeoutMs));
  if (options_.command && options_.command->kind == TDeviceCommand::kReadUnprotect)
    limits.statusTransferTimeoutMs = std::max(limits.statusTransferTimeoutMs, kMassEraseStatusTimeoutMs);
  limits_ = limits;
  waiter_ = std::make_unique<DeviceWaiter>(*rq_, *options_.clock, limits, &stop_);

  // STM32 ROMs often start in dfuERROR/errFIRMWARE; that clears here.
  if (const DWORD c = FromWait(waiter_->BringToIdle()); c != STDFUPRT_NOERROR) return c;

  DWORD code = STDFUPRT_NOERROR;
  if (options_.command) {
    switch (options_.command->kind) {
      case TDeviceCommand::kLeave: return Leave(options_.command->address);
      case TDeviceCommand::kMassErase: code = MassErase(); break;
      case TDeviceCommand::kReadUnprotect:
        code = ReadUnprotect();
        if (code == STDFUPRT_NOERROR && ctx_.bDeviceLeft) return code;  // nothing left to bring to idle
        break;
    }
  } else {
    switch (kind) {
      case OPERATION_UPGRADE: code = Upgrade(); break;
      case OPERATION_UPLOAD: code = Upload(); break;
      case OPERATION_ERASE: code = Erase(); break;
      case OPERATION_RETURN: {
        std::optional<DWORD> start;
        for (const auto& sector : layout_.sectors) start = std::min(start.value_or(sector.address), sector.address);
        return Leave(start);
      }
      default: return Fail(STDFUPRT_BADPARAMETER, "unknown operation");
    }
  }
  if (code != STDFUPRT_NOERROR || reset_) return code;
  return FromWait(waiter_->BringToIdle());
}

DWORD Operation::MakePlan(DWORD operation, Plan& plan) {
  const auto map = SectorMap::Make(layout_.sectors);
  if (!map) return Fail(STDFUPRT_BADPARAMETER, "memory layout: zones overlap");
  plan = PlanOperation(*map, image_->elements, operation);
  if (!plan.Ok()) return Fail(STDFUPRT_BADPARAMETER, plan.FaultText());
  return STDFUPRT_NOERROR;
}

DWORD Operation::EraseSectors(const std::vector<Sector>& sectors) {
  for (const auto& s : sectors) {
    if (stop_) return Stopped();
    const bool stuck = quirks_.Has(Quirk::kClearStuckErase) && s.address >= quirks_.Value(Quirk::kClearStuckErase, 0);
    SetPhase(PHASE_ERASE);
    erase_may_stick_ = stuck;
    if (const DWORD c = Exchange("erase " + HexAddress(s.address), [&] { return rq_->ErasePage(s.address); }, stuck);
        c != STDFUPRT_NOERROR)
      return c;
    erase_may_stick_ = false;
    AddDone(s.size * kEraseCost);
  }
  return STDFUPRT_NOERROR;
}

DWORD Operation::Upgrade() {
  Plan plan;
  if (const DWORD c = MakePlan(OPERATION_UPGRADE, plan); c != STDFUPRT_NOERROR) return c;
  const auto& elements = image_->elements;
  for (const auto& e : elements)
    if (!e.Held())
      return Fail(STDFUPRT_BADPARAMETER, "the image at " + HexAddress(e.address) + " holds no bytes to write");
  const bool skipFF = ctx_.bDontSendFFTransfersForUpgrade != 0 && !OptionBytesTarget(layout_.name);
  const bool optionBytes = OptionBytesTarget(layout_.name);
  const auto weigh = [&] {
    double w = 0;
    for (const auto& s : ErasePass(plan)) w += s.size * kEraseCost;
    for (const auto& b : WritePass(plan, elements, download_size_, skipFF)) w += b.length * kWriteCost;
    return w;
  };
  {
    std::lock_guard lock(mutex_);
    ctx_.SectorsPlanned = static_cast<DWORD>(plan.sectors.size());
  }
  if (ctx_.bSkipUnchanged) {
    if (const DWORD c = SkipUnchanged(plan, weigh()); c != STDFUPRT_NOERROR) return c;
  }
  const std::vector<Sector> erase = ErasePass(plan);
  const std::vector<Transfer> blocks = WritePass(plan, elements, download_size_, skipFF);
  if (download_size_ < transfer_size_ && !blocks.empty()) Fired(Quirk::kDownloadBlock);
  double total = 0;
  for (const auto& s : erase) total += s.size * kEraseCost;
  for (const auto& b : blocks) total += b.length * kWriteCost;
  {
    std::lock_guard lock(mutex_);
    total_weight_ = done_weight_ + total;
  }

  // Every planned sector erased once, before the first write.
  if (const DWORD c = EraseSectors(erase); c != STDFUPRT_NOERROR) return c;
  for (const auto& b : blocks) {
    if (stop_) return Stopped();
    if (b.NewRun()) {
      if (const DWORD c =
              Exchange("set address " + HexAddress(b.address), [&] { return rq_->SetAddressPointer(b.address); });
          c != STDFUPRT_NOERROR)
        return c;
    }
    const auto send = [&] { return rq_->Dnload(b.blockNum, elements[b.element].Bytes().data() + b.offset, b.length); };
    if (optionBytes && &b == &blocks.back()) {
      // The part applies its option bytes with a reset right after the
      // status that starts the last write: its leaving is the write's end.
      const std::string step = "write " + HexAddress(b.address);
      if (const int rc = send(); rc < 0) return FromUsb(rc, step);
      const WaitResult w = waiter_->WaitWhileBusy(false);
      Noted(w);
      if (w.outcome == WaitOutcome::kUsbError && Vanished(w.usbError)) {
        reset_ = true;
        AddDone(b.length * kWriteCost);
        return STDFUPRT_NOERROR;
      }
      if (const DWORD c = During(step, FromWait(w)); c != STDFUPRT_NOERROR) return c;
    } else if (const DWORD c = Exchange("write " + HexAddress(b.address), send); c != STDFUPRT_NOERROR) {
      return c;
    }
    AddDone(b.length * kWriteCost);
  }
  return STDFUPRT_NOERROR;
}

DWORD Operation::SkipUnchanged(Plan& plan, double flashWeight) {
  const auto cannotRead = [this] {
    std::lock_guard lock(mutex_);
    ctx_.bReadBackRefused = -1;
    return STDFUPRT_NOERROR;
  };
  if (!(attributes_ & ATTR_UPLOAD_CAPABLE)) return cannotRead();
  std::vector<ImageElement> device = SectorReadBack(plan);
  if (device.empty()) return cannotRead();  // not one touched sector is readable
  const auto map = SectorMap::Make(layout_.sectors);
  const Plan read = PlanOperation(*map, device, OPERATION_UPLOAD);
  if (!read.Ok()) return cannotRead();

  // Each read-back element is one readable planned sector, in plan order.
  std::vector<std::size_t> planned;
  std::vector<bool> unchanged(plan.sectors.size(), false);
  double readWeight = 0;
  for (std::size_t i = 0; i < plan.sectors.size(); ++i)
    if (plan.sectors[i].sector.Readable()) {
      planned.push_back(i);
      unchanged[i] = true;
      readWeight += plan.sectors[i].sector.size * kReadCost;
    }
  {
    std::lock_guard lock(mutex_);
    total_weight_ = readWeight + flashWeight;
  }
  bool stalled = false;
  // A sector is read only up to its first difference: on a device that
  // differs everywhere the read-back costs a block per sector.
  const DWORD c = ReadBlocks(
      read, device,
      [&](const Transfer& b) {
        const std::size_t i = planned[b.element];
        const PlannedSector& s = plan.sectors[i];
        const auto bytes = std::span<const BYTE>(device[b.element].data).subspan(b.offset, b.length);
        AddDone(b.length * kReadCost);
        if (HoldsErasedThenWritten(plan, s, image_->elements, b.offset, bytes)) return true;
        unchanged[i] = false;
        AddDone(static_cast<double>(s.sector.size - b.offset - b.length) * kReadCost);
        return false;
      },
      &stalled);
  if (c != STDFUPRT_NOERROR) return c;
  if (stalled) {
    // Read protection answers UPLOAD with a stall and dfuERROR: clear it and
    // flash every sector, as without the read-back.
    if (const DWORD w = FromWait(waiter_->BringToIdle()); w != STDFUPRT_NOERROR) return w;
    return cannotRead();
  }
  const std::size_t skipped = DropUnchanged(plan, unchanged);
  std::lock_guard lock(mutex_);
  ctx_.SectorsSkipped = static_cast<DWORD>(skipped);
  return STDFUPRT_NOERROR;
}

DWORD Operation::ReadBlocks(const Plan& read, std::vector<ImageElement>& into,
                            const std::function<bool(const Transfer&)>& next, bool* stalled, ImageSpool* spool) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // Spooled, each element's bytes go to its place after those before it.
  std::vector<std::uint64_t> starts;
  std::vector<BYTE> block;
  if (spool) {
    std::uint64_t at = 0;
    for (const auto& e : into) {
      starts.push_back(at);
      at += e.Size();
    }
  }
  std::size_t passed = kNone;  // the element whose remaining blocks are passed over
  bool first = true;
  const auto one = [&](const Transfer& b) -> DWORD {
    if (stop_) return Stopped();
    if (b.NewRun()) {
      if (!first) {
        if (const int rc = rq_->Abort(); rc < 0) return FromUsb(rc, "abort");  // ends the run before
      }
      // Set the pointer, then leave dfuDNLOAD-IDLE, where UPLOAD is not allowed.
      if (const DWORD c =
              Exchange("set address " + HexAddress(b.address), [&] { return rq_->SetAddressPointer(b.address); });
          c != STDFUPRT_NOERROR)
        return c;
      if (const int rc = rq_->Abort(); rc < 0) return FromUsb(rc, "abort");
      if (stop_) return Stopped();
    }
    first = false;
    // An element grows as its sector is read: memory follows what the device
    // really gave, never what its map claims. Spooled, it holds one block.
    BYTE* to = nullptr;
    if (spool) {
      block.resize(b.length);
      to = block.data();
    } else {
      std::vector<BYTE>& data = into[b.element].data;
      if (data.size() < b.offset + b.length) data.resize(b.offset + b.length);
      to = data.data() + b.offset;
    }
    const int rc = rq_->Upload(b.blockNum, to, b.length);
    if (rc == LIBUSB_ERROR_PIPE && stalled) {
      *stalled = true;
      return STDFUPRT_NOERROR;
    }
    if (rc < 0) return FromUsb(rc, "read " + HexAddress(b.address));
    if (rc != b.length) return Fail(STDFUPRT_UNEXPECTEDERROR, "short block at " + HexAddress(b.address));
    if (spool) {
      const std::uint64_t at = starts[b.element] + b.offset;
      try {
        if (at < spool->Size()) return Fail(STDFUPRT_UNEXPECTEDERROR, "block read twice at " + HexAddress(b.address));
        // What the plan passes over reads as zeros, as in an element's gap.
        static const std::vector<BYTE> zeros(std::size_t{1} << 16);
        while (spool->Size() < at)
          spool->Append(std::span<const BYTE>(zeros).first(
              static_cast<std::size_t>(std::min<std::uint64_t>(at - spool->Size(), zeros.size()))));
        spool->Append(std::span<const BYTE>(block.data(), b.length));
      } catch (const std::exception& e) {
        return Fail(STDFUPRT_UNEXPECTEDERROR, "keeping what was read at " + HexAddress(b.address) + ": " + e.what(),
                    TErrorKind::kFile);
      }
    }
    if (!next(b)) passed = b.element;
    return STDFUPRT_NOERROR;
  };
  DWORD code = STDFUPRT_NOERROR;
  ForEachReadBlock(read, transfer_size_, [&](const Transfer& b) {
    if (b.element == passed) return true;
    code = one(b);
    return code == STDFUPRT_NOERROR && !(stalled && *stalled);
  });
  if (code != STDFUPRT_NOERROR || (stalled && *stalled)) return code;
  if (!first) {
    if (const int rc = rq_->Abort(); rc < 0) return FromUsb(rc, "abort");
  }
  return STDFUPRT_NOERROR;
}

DWORD Operation::Upload() {
  Plan plan;
  if (const DWORD c = MakePlan(OPERATION_UPLOAD, plan); c != STDFUPRT_NOERROR) return c;
  // The blocks are taken one at a time: a map claiming gigabytes costs no
  // list of millions of them.
  double total = 0;
  for (const Piece& p : plan.pieces)
    if (plan.sectors[p.sector].read) total += static_cast<double>(p.size) * kReadCost;
  {
    std::lock_guard lock(mutex_);
    total_weight_ = total;
  }
  // A map-made image (a backup) keeps its bytes on disk as they come.
  ImageSpool* spool = image_->spool.get();
  if (spool) spool->Clear();
  return ReadBlocks(
      plan, image_->elements,
      [this](const Transfer& b) {
        AddDone(b.length * kReadCost);
        return true;
      },
      nullptr, spool);
}

DWORD Operation::Erase() {
  Plan plan;
  if (const DWORD c = MakePlan(OPERATION_ERASE, plan); c != STDFUPRT_NOERROR) return c;
  const std::vector<Sector> erase = ErasePass(plan);
  // An erase that erases nothing did not do what it was asked.
  if (erase.empty()) return Fail(STDFUPRT_BADPARAMETER, "no erasable sector to erase");
  double total = 0;
  for (const auto& s : erase) total += s.size * kEraseCost;
  {
    std::lock_guard lock(mutex_);
    total_weight_ = total;
  }
  return EraseSectors(erase);
}

DWORD Operation::Leave(std::optional<DWORD> address) {
  // The jump goes where the address pointer points: the firmware's vector table.
  if (address) {
    if (const DWORD c =
            Exchange("set address " + HexAddress(*address), [&] { return rq_->SetAddressPointer(*address); });
        c != STDFUPRT_NOERROR)
      return c;
  }
  if (stop_) return Stopped();
  if (const int rc = rq_->Dnload(2, nullptr, 0); rc < 0) return Vanished(rc) ? STDFUPRT_NOERROR : FromUsb(rc, "leave");
  // Not manifestation tolerant, the device detaches around this reply; a
  // stall here is one that left mid-answer.
  TDFUSTATUS st;
  const int rc = rq_->GetStatus(st);
  if (rc < 0) return Vanished(rc) || rc == LIBUSB_ERROR_PIPE ? STDFUPRT_NOERROR : FromUsb(rc, "leave");
  if (st.bState == STATE_DFU_ERROR || st.bStatus != STATUS_OK)
    return Fail(STDFUPRT_DFUERROR, "leave: device reports status " + std::to_string(st.bStatus) + " in state " +
                                       std::to_string(st.bState));
  return STDFUPRT_NOERROR;
}

DWORD Operation::MassErase() {
  Fired(Quirk::kLongMassErase);
  SetPhase(PHASE_MASS_ERASE);
  return Exchange("mass erase", [&] { return rq_->MassErase(); });
}

DWORD Operation::ReadUnprotect() {
  SetPhase(PHASE_MASS_ERASE);
  if (const int rc = rq_->ReadUnprotect(); rc < 0) return FromUsb(rc, "read unprotect");
  // The device erases its memory and resets: polled as any command until it
  // is gone, which is the usual end, or says it is done (some ROMs stay).
  const WaitResult w = waiter_->WaitWhileBusy();
  Noted(w);
  if (w.outcome == WaitOutcome::kUsbError && Vanished(w.usbError)) {
    std::lock_guard lock(mutex_);
    ctx_.bDeviceLeft = -1;
    return STDFUPRT_NOERROR;
  }
  return During("read unprotect", FromWait(w));
}

}  // namespace oskadi::dfuse::usb
