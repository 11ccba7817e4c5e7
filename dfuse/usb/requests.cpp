#include "dfuse/usb/requests.h"

#include <libusb.h>

#include <algorithm>
#include <thread>

namespace oskadi::dfuse::usb {

void SteadyClock::SleepUntil(TimePoint t) { std::this_thread::sleep_until(t); }

DWORD PollTimeoutMs(const TDFUSTATUS& s) {
  return DWORD{s.bwPollTimeout[0]} | DWORD{s.bwPollTimeout[1]} << 8 | DWORD{s.bwPollTimeout[2]} << 16;
}

std::string UsbErrorText(int e) {
  return std::string(libusb_error_name(e)) + " (" + libusb_strerror(static_cast<libusb_error>(e)) + ")";
}

int DfuRequests::Detach(WORD timeoutMs) {
  Note(STDFU_RQ_DETACH);
  return t_.Control(kRequestOut, DFU_DETACH, timeoutMs, iface_, nullptr, 0, kTransferTimeoutMs);
}

int DfuRequests::Dnload(WORD blockNum, const BYTE* data, WORD length) {
  Note(STDFU_RQ_DOWNLOAD, blockNum, length);
  // libusb takes a non-const buffer for both directions; an OUT transfer only reads it.
  return t_.Control(kRequestOut, DFU_DNLOAD, blockNum, iface_, const_cast<BYTE*>(data), length, kTransferTimeoutMs);
}

int DfuRequests::Upload(WORD blockNum, BYTE* data, WORD length) {
  Note(STDFU_RQ_UPLOAD, blockNum, length);
  return t_.Control(kRequestIn, DFU_UPLOAD, blockNum, iface_, data, length, kTransferTimeoutMs);
}

int DfuRequests::GetStatus(TDFUSTATUS& status, unsigned transferTimeoutMs) {
  Note(STDFU_RQ_GET_STATUS);
  BYTE raw[6] = {};
  const int rc = t_.Control(kRequestIn, DFU_GETSTATUS, 0, iface_, raw, sizeof raw, transferTimeoutMs);
  if (rc < 0) return rc;
  if (rc != 6) return LIBUSB_ERROR_IO;  // a short status is no status
  status.bStatus = raw[0];
  status.bwPollTimeout[0] = raw[1];
  status.bwPollTimeout[1] = raw[2];
  status.bwPollTimeout[2] = raw[3];
  status.bState = raw[4];
  status.iString = raw[5];
  if (hooks_.onStatus) hooks_.onStatus(status);
  return rc;
}

int DfuRequests::ClrStatus() {
  Note(STDFU_RQ_CLR_STATUS);
  return t_.Control(kRequestOut, DFU_CLRSTATUS, 0, iface_, nullptr, 0, kTransferTimeoutMs);
}

int DfuRequests::GetState(BYTE& state) {
  Note(STDFU_RQ_GET_STATE);
  const int rc = t_.Control(kRequestIn, DFU_GETSTATE, 0, iface_, &state, 1, kTransferTimeoutMs);
  return rc == 0 ? LIBUSB_ERROR_IO : rc;
}

int DfuRequests::Abort() {
  Note(STDFU_RQ_ABORT);
  return t_.Control(kRequestOut, DFU_ABORT, 0, iface_, nullptr, 0, kTransferTimeoutMs);
}

int DfuRequests::Command(const BYTE* payload, WORD length) { return Dnload(0, payload, length); }

int DfuRequests::SetAddressPointer(DWORD a) {
  const BYTE cmd[5] = {DFUSE_SET_ADDRESS, BYTE(a), BYTE(a >> 8), BYTE(a >> 16), BYTE(a >> 24)};
  return Command(cmd, sizeof cmd);
}

int DfuRequests::ErasePage(DWORD a) {
  const BYTE cmd[5] = {DFUSE_ERASE, BYTE(a), BYTE(a >> 8), BYTE(a >> 16), BYTE(a >> 24)};
  return Command(cmd, sizeof cmd);
}

int DfuRequests::MassErase() {
  const BYTE cmd[1] = {DFUSE_ERASE};
  return Command(cmd, sizeof cmd);
}

int DfuRequests::ReadUnprotect() {
  const BYTE cmd[1] = {DFUSE_READ_UNPROTECT};
  return Command(cmd, sizeof cmd);
}

unsigned DeviceWaiter::StatusTransferTimeoutMs() const {
  if (!deadline_) return limits_.statusTransferTimeoutMs;
  // A device that does not answer must not hold us past the deadline either.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - clock_.Now()).count();
  return static_cast<unsigned>(std::clamp<long long>(left, 1, limits_.statusTransferTimeoutMs));
}

WaitResult DeviceWaiter::WaitWhileBusy(bool clearStuckBusy) {
  WaitResult r;
  unsigned busyReplies = 0;
  const auto start = clock_.Now();
  unsigned zeroPolls = 0;
  unsigned stalls = 0;
  std::chrono::milliseconds lastTimeout{0};
  bool lastWasBusy = false;

  // Sleeps until `deadline` unless that passes the whole wait's bound.
  auto honour = [&](Clock::TimePoint deadline, std::chrono::milliseconds t) {
    if (deadline - start > limits_.totalWait) return false;
    if (deadline_ && deadline > *deadline_) {
      clock_.SleepUntil(*deadline_);
      return false;
    }
    clock_.SleepUntil(deadline);
    r.slept += t;
    total_slept_ += t;
    return true;
  };

  for (;;) {
    const int rc = rq_.GetStatus(r.status, StatusTransferTimeoutMs());
    const auto replyAt = clock_.Now();
    if (rc < 0) {
      // Some STM32L4 ROMs under-report the erase time and stall the next
      // poll; waiting the same time again gets the answer.
      if (rc == LIBUSB_ERROR_PIPE && lastWasBusy && stalls < limits_.maxStallRetries) {
        ++stalls;
        ++r.stallsRetried;
        if (!honour(replyAt + lastTimeout, lastTimeout)) return r.outcome = WaitOutcome::kTimedOut, r;
        continue;
      }
      r.outcome = WaitOutcome::kUsbError;
      r.usbError = rc;
      return r;
    }
    switch (r.status.bState) {
      case STATE_DFU_DOWNLOAD_BUSY:
      case STATE_DFU_DOWNLOAD_SYNC:
      case STATE_DFU_MANIFEST: {
        if (clearStuckBusy && r.status.bState == STATE_DFU_DOWNLOAD_BUSY && ++busyReplies >= 2) return Unstick(r);
        const std::chrono::milliseconds t{PollTimeoutMs(r.status)};
        longest_poll_ = std::max(longest_poll_, t);
        if (t.count() == 0) {
          if (++zeroPolls > limits_.maxZeroPolls) return r.outcome = WaitOutcome::kTimedOut, r;
        } else {
          zeroPolls = 0;
        }
        if (!honour(replyAt + t, t)) return r.outcome = WaitOutcome::kTimedOut, r;
        if (StopRequested()) return r.outcome = WaitOutcome::kStopped, r;
        lastTimeout = t;
        lastWasBusy = true;
        continue;
      }
      case STATE_DFU_ERROR:
        r.outcome = WaitOutcome::kDeviceError;
        return r;
      case STATE_DFU_DOWNLOAD_IDLE:
      case STATE_DFU_IDLE:
      case STATE_DFU_MANIFEST_SYNC:
      case STATE_DFU_MANIFEST_WAIT_RESET:
        r.outcome = r.status.bStatus == STATUS_OK ? WaitOutcome::kDone : WaitOutcome::kDeviceError;
        return r;
      default:
        r.outcome = WaitOutcome::kBadState;
        return r;
    }
  }
}

WaitResult DeviceWaiter::Unstick(WaitResult r) {
  r.unstuck = true;
  // The first CLRSTATUS answers errUNKNOWN in dfuERROR, the second dfuIDLE.
  for (int round = 0; round < 2; ++round) {
    int rc = rq_.ClrStatus();
    if (rc >= 0) rc = rq_.GetStatus(r.status, StatusTransferTimeoutMs());
    if (rc < 0) {
      r.outcome = WaitOutcome::kUsbError;
      r.usbError = rc;
      return r;
    }
    if (r.status.bState == STATE_DFU_IDLE && r.status.bStatus == STATUS_OK) {
      r.outcome = WaitOutcome::kDone;
      return r;
    }
    // errUNKNOWN is the answer the pair expects; any other error is the erase's own.
    if (r.status.bState != STATE_DFU_ERROR || r.status.bStatus != STATUS_errUNKNOWN) break;
  }
  r.outcome = r.status.bState == STATE_DFU_ERROR ? WaitOutcome::kDeviceError : WaitOutcome::kBadState;
  return r;
}

WaitResult DeviceWaiter::BringToIdle(bool clearStuckBusy) {
  WaitResult r;
  // A few rounds are enough for any start state (error -> clear -> idle,
  // busy -> sync -> download-idle -> abort -> idle); more means the device
  // is not following the state machine.
  bool known = false;  // the status came with the end of a wait
  unsigned stalls = 0;
  for (int round = 0; round < 8; ++round) {
    int rc = 0;
    if (deadline_ && clock_.Now() >= *deadline_) return r.outcome = WaitOutcome::kTimedOut, r;
    if (!known) rc = rq_.GetStatus(r.status, StatusTransferTimeoutMs());
    known = false;
    if (rc == LIBUSB_ERROR_PIPE && stalls < limits_.maxStallRetries) {
      // A part that stalls the polls of an erase it is still doing (a stop
      // lands in one): wait as long as it last asked, then ask again.
      ++stalls;
      ++r.stallsRetried;
      const auto pause = std::max<std::chrono::milliseconds>(longest_poll_, kStallPause);
      const auto until = clock_.Now() + pause;
      if (deadline_ && until > *deadline_) return r.outcome = WaitOutcome::kTimedOut, r;
      clock_.SleepUntil(until);
      --round;
      continue;
    }
    if (rc < 0) {
      r.outcome = WaitOutcome::kUsbError;
      r.usbError = rc;
      return r;
    }
    switch (r.status.bState) {
      case STATE_DFU_IDLE:
        r.outcome = WaitOutcome::kDone;
        return r;
      case STATE_DFU_ERROR:
        rc = rq_.ClrStatus();
        break;
      case STATE_DFU_DOWNLOAD_IDLE:
      case STATE_DFU_UPLOAD_IDLE:
        rc = rq_.Abort();
        break;
      case STATE_DFU_DOWNLOAD_BUSY:
      case STATE_DFU_DOWNLOAD_SYNC:
      case STATE_DFU_MANIFEST_SYNC: {
        const auto w = WaitWhileBusy(clearStuckBusy);
        r.slept += w.slept;
        r.stallsRetried += w.stallsRetried;
        if (w.outcome == WaitOutcome::kUsbError || w.outcome == WaitOutcome::kTimedOut ||
            w.outcome == WaitOutcome::kBadState) {
          auto out = w;
          out.slept = r.slept;
          return out;
        }
        // kDone and kDeviceError leave a status to act on; kStopped asks again.
        if (w.outcome != WaitOutcome::kStopped) {
          r.status = w.status;
          known = true;
        }
        continue;
      }
      default:
        r.outcome = WaitOutcome::kBadState;
        return r;
    }
    if (rc < 0) {
      r.outcome = WaitOutcome::kUsbError;
      r.usbError = rc;
      return r;
    }
  }
  r.outcome = WaitOutcome::kBadState;
  return r;
}

}  // namespace oskadi::dfuse::usb
