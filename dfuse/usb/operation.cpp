#include "dfuse/usb/operation.h"

#include <libusb.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "dfuse/result_codes.h"

namespace oskadi::dfuse::usb {
namespace {

constexpr DWORD kStopped = 1;  // internal: the body ended on a stop request

// Relative cost per byte, from STM32F4 figures: a 128 KiB sector erases in
// about 2 s, a 2 KiB block programs in about 105 ms.
constexpr double kEraseCost = 15;
constexpr double kWriteCost = 51;
constexpr double kReadCost = 5;

std::string Hex(DWORD v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

}  // namespace

Operation::Operation(std::shared_ptr<UsbContext> ctx, DeviceRef device, const DFUThreadContext& context,
                     std::shared_ptr<Image> image, OperationOptions options)
    : usb_(std::move(ctx)), device_(std::move(device)), image_(std::move(image)), options_(options), ctx_(context) {
  ctx_.Percent = 0;
  ctx_.ErrorCode = 0;
  ctx_.wTransferSize = 0;
  ctx_.LastDFUStatus = {};
  ctx_.CurrentRequest = 0;
  ctx_.CurrentNBlock = 0;
  ctx_.CurrentLength = 0;
  if (!options_.clock) options_.clock = &steady_;
}

DFUThreadContext Operation::Snapshot(DWORD* failure) const {
  std::lock_guard lock(mutex_);
  if (failure) *failure = failure_;
  return ctx_;
}

std::string Operation::ErrorText() const {
  std::lock_guard lock(mutex_);
  return error_text_;
}

void Operation::Run() {
  DWORD code = STDFUPRT_UNEXPECTEDERROR;
  try {
    code = Body();
    if (code != STDFUPRT_NOERROR && waiter_ && ctx_.Operation != OPERATION_RETURN) {
      // Leave the device usable: a stopped or failed operation still ends in
      // dfuIDLE where it can, within a bound, since whoever stopped it waits
      // for this end: two of the device's poll timeouts, at least 10 s.
      {
        std::lock_guard lock(mutex_);
        frozen_ = code != kStopped;
      }
      const auto bound = std::max<std::chrono::milliseconds>(2 * waiter_->LongestPollTimeout(), options_.limits.returnToIdle);
      DeviceWaiter back(*rq_, *options_.clock, options_.limits);
      back.SetDeadline(options_.clock->Now() + bound);
      returned_to_idle_ = back.BringToIdle().Ok();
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

DWORD Operation::Fail(DWORD code, std::string text) {
  std::lock_guard lock(mutex_);
  if (!frozen_) {
    frozen_ = true;
    error_text_ = std::move(text);
  }
  return code;
}

DWORD Operation::Stopped() { return kStopped; }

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
      return Fail(STDFUPRT_DFUERROR, "device reports status " + std::to_string(w.status.bStatus) + " in state " +
                                         std::to_string(w.status.bState));
    case WaitOutcome::kUsbError: return Fail(STDFUPRT_UNEXPECTEDERROR, "GETSTATUS: " + UsbErrorText(w.usbError));
    case WaitOutcome::kTimedOut: return Fail(STDFUPRT_RETRYERROR, "device still busy past the wait's bounds");
    case WaitOutcome::kBadState:
      return Fail(STDFUPRT_BADFIRMWARESTATEMACHINE, "unexpected state " + std::to_string(w.status.bState));
  }
  return Fail(STDFUPRT_UNEXPECTEDERROR, "unknown wait outcome");
}

DWORD Operation::FromUsb(int rc, const char* what) {
  std::string text = std::string(what) + ": " + UsbErrorText(rc);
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
    if (s >= 0 && st.bState == STATE_DFU_ERROR) return Fail(STDFUPRT_DFUERROR, text);
  }
  return Fail(STDFUPRT_UNEXPECTEDERROR, text);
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
  dev_ = OpenDfuDevice::Open(device_.get(), err);
  device_.reset();
  if (!dev_) {
    {
      std::lock_guard lock(mutex_);
      ctx_.CurrentRequest = err.request;
    }
    return Fail(STDFUPRT_UNEXPECTEDERROR, link + ": " + err.text);
  }
  const BYTE alternate = image_ ? image_->alternate : 0;
  const auto& alts = dev_->info().alternates;
  const auto alt = std::find_if(alts.begin(), alts.end(), [&](const auto& a) { return a.first == alternate; });
  {
    std::lock_guard lock(mutex_);
    ctx_.CurrentRequest = STDFU_RQ_SELECT_ALTERNATE;
  }
  if (alt == alts.end()) return Fail(STDFUPRT_BADPARAMETER, "no alternate setting " + std::to_string(alternate));
  if (const int rc = dev_->SelectAlternate(alternate); rc < 0) return FromUsb(rc, "selecting the alternate setting");

  {
    std::lock_guard lock(mutex_);
    ctx_.CurrentRequest = STDFU_RQ_GET_DFU_DESCRIPTOR;
  }
  const auto& fd = dev_->info().functional;
  if (!fd) return Fail(STDFUPRT_UNEXPECTEDERROR, "no DFU functional descriptor");
  transfer_size_ = ClampTransferSize(fd->wTransferSize, dev_->maxPacketSize0());
  {
    std::lock_guard lock(mutex_);
    ctx_.wTransferSize = transfer_size_;
  }
  if (kind != OPERATION_RETURN) {
    if (fd->bcdDFUVersion != kDfuseVersion)
      return Fail(STDFUPRT_UNSUPPORTEDFEATURE, "not a DfuSe device (bcdDFUVersion " + std::to_string(fd->bcdDFUVersion) + ")");
    if (kind == OPERATION_UPLOAD && !(fd->bmAttributes & ATTR_UPLOAD_CAPABLE))
      return Fail(STDFUPRT_UNSUPPORTEDFEATURE, "device cannot upload");
    if (kind != OPERATION_UPLOAD && !(fd->bmAttributes & ATTR_DNLOAD_CAPABLE))
      return Fail(STDFUPRT_UNSUPPORTEDFEATURE, "device cannot download");
    {
      std::lock_guard lock(mutex_);
      ctx_.CurrentRequest = STDFU_RQ_GET_STRING_DESCRIPTOR;
    }
    std::string text;
    if (const int rc = ReadAsciiString(dev_->handle(), alt->second, text); rc < 0)
      return FromUsb(rc, "reading the memory layout");
    auto parsed = ParseMemoryLayout(text);
    if (!parsed.Ok()) return Fail(STDFUPRT_BADPARAMETER, "memory layout: " + parsed.error);
    layout_ = std::move(parsed.layout);
  }

  DfuRequests::Hooks hooks;
  hooks.onRequest = [this](DWORD request, DWORD block, DWORD length) {
    std::lock_guard lock(mutex_);
    if (frozen_) return;
    ctx_.CurrentRequest = request;
    if (request == STDFU_RQ_DOWNLOAD || request == STDFU_RQ_UPLOAD) {
      ctx_.CurrentNBlock = block;
      ctx_.CurrentLength = length;
    }
  };
  hooks.onStatus = [this](const TDFUSTATUS& s) {
    std::lock_guard lock(mutex_);
    if (!frozen_) ctx_.LastDFUStatus = s;
  };
  rq_ = std::make_unique<DfuRequests>(*dev_, dev_->info().interfaceNumber, std::move(hooks));
  waiter_ = std::make_unique<DeviceWaiter>(*rq_, *options_.clock, options_.limits, &stop_);

  // STM32 ROMs often start in dfuERROR/errFIRMWARE; that clears here.
  if (const DWORD c = FromWait(waiter_->BringToIdle()); c != STDFUPRT_NOERROR) return c;

  DWORD code = STDFUPRT_NOERROR;
  switch (kind) {
    case OPERATION_UPGRADE: code = Upgrade(); break;
    case OPERATION_UPLOAD: code = Upload(); break;
    case OPERATION_ERASE: code = Erase(); break;
    case OPERATION_RETURN: return Leave();
    default: return Fail(STDFUPRT_BADPARAMETER, "unknown operation");
  }
  if (code != STDFUPRT_NOERROR) return code;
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
    if (const int rc = rq_->ErasePage(s.address); rc < 0) return FromUsb(rc, ("erase " + Hex(s.address)).c_str());
    if (const DWORD c = FromWait(waiter_->WaitWhileBusy()); c != STDFUPRT_NOERROR) {
      if (c != kStopped) {
        std::lock_guard lock(mutex_);
        error_text_ = "erase " + Hex(s.address) + ": " + error_text_;
      }
      return c;
    }
    AddDone(s.size * kEraseCost);
  }
  return STDFUPRT_NOERROR;
}

DWORD Operation::Upgrade() {
  Plan plan;
  if (const DWORD c = MakePlan(OPERATION_UPGRADE, plan); c != STDFUPRT_NOERROR) return c;
  const auto& elements = image_->elements;
  for (const auto& e : elements)
    if (!e.Held()) return Fail(STDFUPRT_BADPARAMETER, "the image at " + Hex(e.address) + " holds no bytes to write");
  const std::vector<Sector> erase = ErasePass(plan);
  const std::vector<Transfer> blocks =
      WritePass(plan, elements, transfer_size_, ctx_.bDontSendFFTransfersForUpgrade != 0);
  double total = 0;
  for (const auto& s : erase) total += s.size * kEraseCost;
  for (const auto& b : blocks) total += b.length * kWriteCost;
  {
    std::lock_guard lock(mutex_);
    total_weight_ = total;
  }

  // Every planned sector erased once, before the first write.
  if (const DWORD c = EraseSectors(erase); c != STDFUPRT_NOERROR) return c;
  for (const auto& b : blocks) {
    if (stop_) return Stopped();
    if (b.NewRun()) {
      if (const int rc = rq_->SetAddressPointer(b.address); rc < 0) return FromUsb(rc, "set address");
      if (const DWORD c = FromWait(waiter_->WaitWhileBusy()); c != STDFUPRT_NOERROR) return c;
    }
    if (const int rc = rq_->Dnload(b.blockNum, elements[b.element].data.data() + b.offset, b.length); rc < 0)
      return FromUsb(rc, ("write " + Hex(b.address)).c_str());
    if (const DWORD c = FromWait(waiter_->WaitWhileBusy()); c != STDFUPRT_NOERROR) return c;
    AddDone(b.length * kWriteCost);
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
  DWORD code = STDFUPRT_NOERROR;
  bool first = true;
  const auto read = [&](const Transfer& b) -> DWORD {
    if (stop_) return Stopped();
    if (b.NewRun()) {
      if (!first) {
        if (const int rc = rq_->Abort(); rc < 0) return FromUsb(rc, "abort");  // ends the run before
      }
      // Set the pointer, then leave dfuDNLOAD-IDLE, where UPLOAD is not allowed.
      if (const int rc = rq_->SetAddressPointer(b.address); rc < 0) return FromUsb(rc, "set address");
      if (const DWORD c = FromWait(waiter_->WaitWhileBusy()); c != STDFUPRT_NOERROR) return c;
      if (const int rc = rq_->Abort(); rc < 0) return FromUsb(rc, "abort");
      if (stop_) return Stopped();
    }
    first = false;
    // A map-made element grows as its sector is read: memory follows what
    // the device really gave, never what its map claims.
    std::vector<BYTE>& into = image_->elements[b.element].data;
    if (into.size() < b.offset + b.length) into.resize(b.offset + b.length);
    const int rc = rq_->Upload(b.blockNum, into.data() + b.offset, b.length);
    if (rc < 0) return FromUsb(rc, ("read " + Hex(b.address)).c_str());
    if (rc != b.length) return Fail(STDFUPRT_UNEXPECTEDERROR, "short block at " + Hex(b.address));
    AddDone(b.length * kReadCost);
    return STDFUPRT_NOERROR;
  };
  ForEachReadBlock(plan, transfer_size_, [&](const Transfer& b) {
    code = read(b);
    return code == STDFUPRT_NOERROR;
  });
  if (code != STDFUPRT_NOERROR) return code;
  if (!first) {
    if (const int rc = rq_->Abort(); rc < 0) return FromUsb(rc, "abort");
  }
  return STDFUPRT_NOERROR;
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

DWORD Operation::Leave() {
  // The device may drop off the bus at once: a vanished device is the expected end.
  auto gone = [](int rc) { return rc == LIBUSB_ERROR_PIPE || rc == LIBUSB_ERROR_IO || rc == LIBUSB_ERROR_NO_DEVICE; };
  if (const int rc = rq_->Dnload(2, nullptr, 0); rc < 0) return gone(rc) ? STDFUPRT_NOERROR : FromUsb(rc, "leave");
  TDFUSTATUS st;
  if (const int rc = rq_->GetStatus(st); rc < 0 && !gone(rc)) return FromUsb(rc, "leave");
  return STDFUPRT_NOERROR;
}

}  // namespace oskadi::dfuse::usb
