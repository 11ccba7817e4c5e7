#pragma once
// DFU 1.1 class requests and the DfuSe commands, one function per request, and
// the one helper that waits for the device. Requests go through a
// ControlTransport so that the same code runs over libusb and, in unit tests
// of the waiting rules, over a scripted transport with a virtual clock.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "dfuse/types.h"

namespace oskadi::dfuse::usb {

// DFU class request codes (bRequest).
inline constexpr BYTE DFU_DETACH = 0;
inline constexpr BYTE DFU_DNLOAD = 1;
inline constexpr BYTE DFU_UPLOAD = 2;
inline constexpr BYTE DFU_GETSTATUS = 3;
inline constexpr BYTE DFU_CLRSTATUS = 4;
inline constexpr BYTE DFU_GETSTATE = 5;
inline constexpr BYTE DFU_ABORT = 6;

inline constexpr BYTE kRequestOut = 0x21;  // host to device, class, interface
inline constexpr BYTE kRequestIn = 0xA1;   // device to host, class, interface

// DfuSe commands (first payload byte of DNLOAD block 0).
inline constexpr BYTE DFUSE_SET_ADDRESS = 0x21;
inline constexpr BYTE DFUSE_ERASE = 0x41;
inline constexpr BYTE DFUSE_READ_UNPROTECT = 0x92;

class ControlTransport {
 public:
  virtual ~ControlTransport() = default;
  // libusb_control_transfer's contract: bytes moved, or a negative LIBUSB_ERROR_*.
  virtual int Control(BYTE requestType, BYTE request, WORD value, WORD index, BYTE* data, WORD length,
                      unsigned timeoutMs) = 0;
};

class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  virtual void SleepUntil(TimePoint t) = 0;
};

class SteadyClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  void SleepUntil(TimePoint t) override;
};

DWORD PollTimeoutMs(const TDFUSTATUS& s);  // the 24-bit little-endian bwPollTimeout

std::string UsbErrorText(int libusbError);  // "LIBUSB_ERROR_PIPE (Pipe error)"

// The class requests of one DFU interface. Each notes the request it sends and
// every status it reads, so a failure report can say what was under way.
class DfuRequests {
 public:
  struct Hooks {
    std::function<void(DWORD request, DWORD block, DWORD length)> onRequest;
    std::function<void(const TDFUSTATUS&)> onStatus;
  };

  DfuRequests(ControlTransport& transport, WORD interfaceNumber, Hooks hooks = {})
      : t_(transport), iface_(interfaceNumber), hooks_(std::move(hooks)) {}

  // Every function returns libusb's result: >= 0 success (bytes), < 0 error.
  int Detach(WORD timeoutMs);
  int Dnload(WORD blockNum, const BYTE* data, WORD length);
  int Upload(WORD blockNum, BYTE* data, WORD length);
  int GetStatus(TDFUSTATUS& status, unsigned transferTimeoutMs = kStatusTransferTimeoutMs);
  int ClrStatus();
  int GetState(BYTE& state);
  int Abort();

  // DfuSe commands: the DNLOAD of block 0 only; the caller waits for the device.
  int SetAddressPointer(DWORD address);
  int ErasePage(DWORD address);
  int MassErase();
  int ReadUnprotect();  // the device mass-erases its flash, then resets

  // On STM32 the erase or program step runs while the device answers the
  // GETSTATUS after the DNLOAD, so that transfer can last as long as the step.
  static constexpr unsigned kStatusTransferTimeoutMs = 5000;
  static constexpr unsigned kTransferTimeoutMs = 5000;

 private:
  int Command(const BYTE* payload, WORD length);
  void Note(DWORD request, DWORD block = 0, DWORD length = 0) {
    if (hooks_.onRequest) hooks_.onRequest(request, block, length);
  }

  ControlTransport& t_;
  WORD iface_;
  Hooks hooks_;
};

struct WaitLimits {
  std::chrono::milliseconds totalWait{120000};  // one wait may not take longer (fwupd's bound)
  unsigned maxZeroPolls = 100;                  // consecutive busy replies with bwPollTimeout 0 (dfu-util's)
  // Stalled polls after a busy reply that are asked again; for a part of a
  // known family an operation takes it from the quirk table instead.
  unsigned maxStallRetries = 3;
  unsigned statusTransferTimeoutMs = DfuRequests::kStatusTransferTimeoutMs;
  // How long a stopped or failed operation may take to bring its device back
  // to dfuIDLE, unless two of the device's poll timeouts are longer.
  std::chrono::milliseconds returnToIdle{10000};
};

enum class WaitOutcome {
  kDone,          // the device left dfuDNBUSY without error
  kDeviceError,   // the device reports dfuERROR (status in `status`)
  kUsbError,      // a transfer failed (libusb code in `usbError`)
  kTimedOut,      // still busy past the bounds
  kBadState,      // a state that does not belong here
  kStopped,       // stop requested while the device was still busy
};

struct WaitResult {
  WaitOutcome outcome = WaitOutcome::kDone;
  TDFUSTATUS status;
  int usbError = 0;
  std::chrono::milliseconds slept{0};  // sum of the poll timeouts honoured
  unsigned stallsRetried = 0;          // stalled polls asked again (maxStallRetries)
  bool unstuck = false;                // a device stuck in dfuDNBUSY was cleared out of it
  bool Ok() const { return outcome == WaitOutcome::kDone; }
};

// The only place that sleeps. Honours bwPollTimeout from the moment each reply
// arrived (never polls early, never sleeps past it), bounds the whole wait, and
// returns within one poll timeout of a stop request.
class DeviceWaiter {
 public:
  DeviceWaiter(DfuRequests& requests, Clock& clock, WaitLimits limits = {},
               const std::atomic<bool>* stop = nullptr)
      : rq_(requests), clock_(clock), limits_(limits), stop_(stop) {}

  // After a DNLOAD: GETSTATUS until the device is out of dfuDNBUSY/dfuDNLOAD-SYNC.
  // With `clearStuckBusy`, a device still busy once its announced time is
  // over is taken as done but stuck there: CLRSTATUS until dfuIDLE (an STM32H7
  // erase). Newer ROMs stall CLRSTATUS outside dfuERROR, so only a quirk asks this.
  WaitResult WaitWhileBusy(bool clearStuckBusy = false);

  // To dfuIDLE from wherever the device is: CLRSTATUS only in dfuERROR (newer
  // ROMs stall it elsewhere), ABORT in the idle states of a transfer.
  WaitResult BringToIdle(bool clearStuckBusy = false);

  std::chrono::milliseconds TotalSlept() const { return total_slept_; }
  // The longest poll timeout the device has asked for so far.
  std::chrono::milliseconds LongestPollTimeout() const { return longest_poll_; }
  // Carries what an earlier waiter on the same device learnt about its polls.
  void KnowPollTimeout(std::chrono::milliseconds t) { longest_poll_ = std::max(longest_poll_, t); }

  // From now on no wait goes past `deadline`: one that would is kTimedOut.
  void SetDeadline(Clock::TimePoint deadline) { deadline_ = deadline; }

 private:
  // The least wait before a stalled status request is asked again.
  static constexpr std::chrono::milliseconds kStallPause{10};

  bool StopRequested() const { return stop_ && stop_->load(); }
  WaitResult Unstick(WaitResult r);
  unsigned StatusTransferTimeoutMs() const;

  DfuRequests& rq_;
  Clock& clock_;
  WaitLimits limits_;
  const std::atomic<bool>* stop_;
  std::chrono::milliseconds total_slept_{0};
  std::chrono::milliseconds longest_poll_{0};
  std::optional<Clock::TimePoint> deadline_;
};

}  // namespace oskadi::dfuse::usb
