// The request encoding and the waiting rules, over a scripted transport and a
// virtual clock: the protocol's timing can be checked to the millisecond
// without sleeping.
#include <gtest/gtest.h>
#include <libusb.h>

#include <deque>

#include "dfuse/usb/requests.h"

using namespace oskadi::dfuse;
using namespace oskadi::dfuse::usb;
using namespace std::chrono_literals;

namespace {

// The layer's own names, not the Windows headers' that libusb brings along.
using oskadi::dfuse::BYTE;
using oskadi::dfuse::DWORD;
using oskadi::dfuse::WORD;

// Virtual time that moves only when a test or the transport moves it: SleepUntil jumps straight to
// the requested instant, so a 60 s poll timeout costs nothing, and a test can read exactly when
// each request left.
class FakeClock : public Clock {
 public:
  TimePoint Now() override { return now; }
  // Sleeping to a time already past leaves the clock where it is, so time never runs backwards
  // when the waiter asks for an instant it has already passed.
  void SleepUntil(TimePoint t) override {
    if (t > now) now = t;
  }
  TimePoint now{};
};

// One control transfer as the transport saw it. `at` is the virtual time the request left, before
// the transport's latency is added, so timing checks measure request departures.
struct Call {
  BYTE type, request;
  WORD value, index, length;
  std::vector<BYTE> out;
  std::chrono::milliseconds at;
};

// What one GETSTATUS answers. rc is what Control returns: 6 for a full status, a negative libusb
// code for a failure, or another count for a short reply.
struct Reply {
  int rc = 0;
  BYTE status[6] = {};
};

// Builds a 6-byte DFU status reply. The poll timeout is split little-endian over bytes 1 to 3 and
// anything above 24 bits is dropped; for example 0x123456 gives 0x56, 0x34, 0x12. The state goes
// in byte 4 and the string index in byte 5 stays 0.
Reply Status(BYTE state, DWORD pollMs = 0, BYTE status = STATUS_OK) {
  Reply r;
  r.rc = 6;
  BYTE s[6] = {status, BYTE(pollMs), BYTE(pollMs >> 8), BYTE(pollMs >> 16), state, 0};
  std::copy(s, s + 6, r.status);
  return r;
}
// A stalled control pipe, the way libusb reports it. No status bytes are copied for it.
Reply Stall() { return Reply{LIBUSB_ERROR_PIPE, {}}; }

// Plays a script of GETSTATUS replies and records every request. Other requests always succeed: an
// IN request returns its full length and an OUT request returns 0. The script therefore only
// decides what the device says about its state.
class ScriptedTransport : public ControlTransport {
 public:
  explicit ScriptedTransport(FakeClock& c) : clock(c) {}
  int Control(BYTE type, BYTE request, WORD value, WORD index, BYTE* data, WORD length, unsigned) override {
    Call c{type, request, value, index, length, {}, std::chrono::duration_cast<std::chrono::milliseconds>(clock.now.time_since_epoch())};
    // Only OUT requests that carry a payload have their bytes kept, so the encoding test can
    // compare them. IN buffers are left for the caller.
    if (!(type & 0x80) && data) c.out.assign(data, data + length);
    calls.push_back(c);
    // The reply lands `latency` after the request. The waiter should count the poll timeout from
    // this moment, not from the request.
    clock.now += latency;
    if (request != DFU_GETSTATUS) return type & 0x80 ? length : 0;
    // A script that has run out behaves like an unplugged device. That is how the "vanished" case
    // is written, with an empty list.
    if (replies.empty()) return LIBUSB_ERROR_NO_DEVICE;
    const Reply r = replies.front();
    replies.pop_front();
    // The status is copied only for a full 6-byte reply. A short reply, such as Reply{3}, leaves
    // the buffer as it was and returns its short count.
    if (r.rc == 6) std::copy(r.status, r.status + 6, data);
    return r.rc;
  }
  // The request codes in the order they were sent. The BringToIdle table compares these sequences.
  std::vector<BYTE> Requests() const {
    std::vector<BYTE> v;
    for (const auto& c : calls) v.push_back(c.request);
    return v;
  }
  FakeClock& clock;
  std::chrono::milliseconds latency{0};
  std::deque<Reply> replies;
  std::vector<Call> calls;
};

// A request encoder and a waiter over one scripted transport and one virtual clock. The 3 passed
// to DfuRequests is what every request carries as wIndex, as the encoding test checks.
struct Rig {
  FakeClock clock;
  ScriptedTransport t{clock};
  DfuRequests rq{t, 3};
  // Shared with each waiter, so a test can ask for a stop before or during a wait.
  std::atomic<bool> stop{false};
  DeviceWaiter waiter(WaitLimits limits = {}) { return DeviceWaiter(rq, clock, limits, &stop); }
};

// Each DfuSe command travels as a DNLOAD with wValue 0. It starts with its command byte, followed
// by the address in little-endian order when it has one: 0x08020000 becomes 00 00 02 08. Plain
// DNLOAD and UPLOAD put the block number in wValue. 0x21 is a host-to-device class request to an
// interface, and 0xA1 the same in the other direction.
TEST(DfuRequests, EncodeTheClassRequestsAndDfuseCommands) {
  Rig r;
  r.rq.SetAddressPointer(0x08020000);
  r.rq.ErasePage(0x1FFFC000);
  r.rq.MassErase();
  r.rq.ReadUnprotect();
  BYTE block[4] = {1, 2, 3, 4};
  r.rq.Dnload(7, block, 4);
  r.rq.Upload(9, block, 4);
  r.rq.ClrStatus();
  r.rq.Abort();
  r.rq.Detach(255);
  // ASSERT rather than EXPECT: the loop below indexes calls by position.
  ASSERT_EQ(r.t.calls.size(), 9u);
  const struct {
    BYTE type, request;
    WORD value, length;
    std::vector<BYTE> out;
  } want[] = {
      {0x21, DFU_DNLOAD, 0, 5, {0x21, 0x00, 0x00, 0x02, 0x08}},
      {0x21, DFU_DNLOAD, 0, 5, {0x41, 0x00, 0xC0, 0xFF, 0x1F}},
      {0x21, DFU_DNLOAD, 0, 1, {0x41}},
      {0x21, DFU_DNLOAD, 0, 1, {0x92}},
      {0x21, DFU_DNLOAD, 7, 4, {1, 2, 3, 4}},
      {0xA1, DFU_UPLOAD, 9, 4, {}},
      {0x21, DFU_CLRSTATUS, 0, 0, {}},
      {0x21, DFU_ABORT, 0, 0, {}},
      {0x21, DFU_DETACH, 255, 0, {}},
  };
  for (std::size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.t.calls[i].type, want[i].type);
    EXPECT_EQ(r.t.calls[i].request, want[i].request);
    EXPECT_EQ(r.t.calls[i].value, want[i].value);
    EXPECT_EQ(r.t.calls[i].index, 3);  // the interface, never the alternate
    EXPECT_EQ(r.t.calls[i].length, want[i].length);
    EXPECT_EQ(r.t.calls[i].out, want[i].out);
  }
}

TEST(DfuRequests, GetStatusDecodesThe24BitPollTimeoutAndRefusesShortReplies) {
  Rig r;
  // First a full reply with a 24-bit timeout and an error status, then a 3-byte reply that must be
  // refused.
  r.t.replies = {Status(STATE_DFU_DOWNLOAD_BUSY, 0x123456, STATUS_errPROG), Reply{3, {}}};
  TDFUSTATUS s;
  EXPECT_EQ(r.rq.GetStatus(s), 6);
  EXPECT_EQ(PollTimeoutMs(s), 0x123456u);
  EXPECT_EQ(s.bState, STATE_DFU_DOWNLOAD_BUSY);
  EXPECT_EQ(s.bStatus, STATUS_errPROG);
  // A status shorter than 6 bytes is reported as LIBUSB_ERROR_IO, not accepted with stale bytes.
  EXPECT_EQ(r.rq.GetStatus(s), LIBUSB_ERROR_IO);
}

// Trace: the first request leaves at 0 and its reply arrives at 3. The 100 ms wait then ends at
// 103, where the second request leaves. Its reply arrives at 106, and 50 ms later the third
// request leaves at 156. The idle reply's 7 ms is ignored, so the time slept is 100 + 50.
TEST(DeviceWaiter, PollsExactlyWhenThePollTimeoutEndsCountingFromTheReply) {
  Rig r;
  r.t.latency = 3ms;  // the reply arrives 3 ms after the request leaves
  r.t.replies = {Status(STATE_DFU_DOWNLOAD_BUSY, 100), Status(STATE_DFU_DOWNLOAD_BUSY, 50),
                 Status(STATE_DFU_DOWNLOAD_IDLE, 7)};
  auto w = r.waiter();
  const auto res = w.WaitWhileBusy();
  EXPECT_EQ(res.outcome, WaitOutcome::kDone);
  ASSERT_EQ(r.t.calls.size(), 3u);
  EXPECT_EQ(r.t.calls[0].at, 0ms);
  EXPECT_EQ(r.t.calls[1].at, 103ms);  // reply at 3 + 100: not a millisecond earlier or later
  EXPECT_EQ(r.t.calls[2].at, 156ms);
  EXPECT_EQ(res.slept, 150ms);        // a timeout on a non-busy reply is not waited for
}

TEST(DeviceWaiter, BoundsZeroTimeoutsStallsAndDevicesThatNeverFinish) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    WaitOutcome outcome;
  };
  // 100 busy replies with a zero poll timeout in a row: the limit below accepts exactly this many
  // before giving up.
  std::vector<Reply> zeros100(100, Status(STATE_DFU_DOWNLOAD_BUSY, 0));
  auto zerosThenIdle = zeros100;
  zerosThenIdle.push_back(Status(STATE_DFU_DOWNLOAD_IDLE));
  auto zeros101 = zeros100;
  zeros101.push_back(Status(STATE_DFU_DOWNLOAD_BUSY, 0));
  // 200 replies of 1 s each would take 200 s, far past the 10 s bound, so the wait must give up on
  // time, not on running out of script.
  std::vector<Reply> forever(200, Status(STATE_DFU_DOWNLOAD_BUSY, 1000));
  // A stall is only forgiven right after a busy reply, meaning the device was polled while still
  // working. It is retried three times after the same wait. A stall on the first poll, or a fourth
  // stall in a row, ends the wait as a USB error.
  const Case cases[] = {
      {"100 zero timeouts are tolerated", zerosThenIdle, WaitOutcome::kDone},
      {"the 101st is not", zeros101, WaitOutcome::kTimedOut},
      {"a stalled early poll is retried after the same wait",
       {Status(STATE_DFU_DOWNLOAD_BUSY, 20), Stall(), Stall(), Stall(), Status(STATE_DFU_DOWNLOAD_IDLE)},
       WaitOutcome::kDone},
      {"but only three times",
       {Status(STATE_DFU_DOWNLOAD_BUSY, 20), Stall(), Stall(), Stall(), Stall()}, WaitOutcome::kUsbError},
      {"a stall without a busy reply before it is an error", {Stall()}, WaitOutcome::kUsbError},
      {"a device that stays busy", forever, WaitOutcome::kTimedOut},
      {"an error state", {Status(STATE_DFU_DOWNLOAD_BUSY, 5), Status(STATE_DFU_ERROR, 0, STATUS_errERASE)},
       WaitOutcome::kDeviceError},
      {"an error status in an idle state", {Status(STATE_DFU_DOWNLOAD_IDLE, 0, STATUS_errADDRESS)},
       WaitOutcome::kDeviceError},
      {"a state that has no business here", {Status(STATE_DFU_UPLOAD_IDLE)}, WaitOutcome::kBadState},
      {"a device that vanished", {}, WaitOutcome::kUsbError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.t.replies.assign(c.replies.begin(), c.replies.end());
    WaitLimits limits;
    limits.totalWait = 10s;
    auto w = r.waiter(limits);
    const auto res = w.WaitWhileBusy();
    EXPECT_EQ(res.outcome, c.outcome);
    // Holds for every case, including the one whose replies would add up to 200 s.
    EXPECT_LE(r.clock.now.time_since_epoch(), 10s);  // never past the bound
  }
}

// The stop flag is checked after each poll timeout has been slept, never in the middle of one. A
// device that said it needs 400 ms is given those 400 ms before the wait returns kStopped, and no
// second GETSTATUS is sent.
TEST(DeviceWaiter, AStopEndsTheWaitAfterThePollTimeoutInProgress) {
  Rig r;
  r.t.replies = {Status(STATE_DFU_DOWNLOAD_BUSY, 400), Status(STATE_DFU_DOWNLOAD_BUSY, 400),
                 Status(STATE_DFU_DOWNLOAD_IDLE)};
  r.stop = true;
  auto w = r.waiter();
  const auto res = w.WaitWhileBusy();
  EXPECT_EQ(res.outcome, WaitOutcome::kStopped);
  EXPECT_EQ(r.t.calls.size(), 1u);
  EXPECT_EQ(r.clock.now.time_since_epoch(), 400ms);  // the device was still honoured
}

// Each case lists the exact requests sent. CLRSTATUS goes out only from dfuERROR, ABORT only from
// the download-idle and upload-idle states, and a busy device is waited out before anything else.
TEST(DeviceWaiter, BringsTheDeviceToIdleFromEachStartState) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::vector<BYTE> requests;
    WaitOutcome outcome;
  };
  // For a device that stays in error, the table shows eight GETSTATUS/CLRSTATUS pairs and then
  // kBadState, with no ninth look. For a device whose every poll stalls, it shows the first
  // GETSTATUS plus three retries. Unlike WaitWhileBusy, a leading stall here is retried, because a
  // stop may land in the middle of an erase.
  const Case cases[] = {
      {"idle: nothing to do, and no CLRSTATUS (newer ROMs stall it)", {Status(STATE_DFU_IDLE)}, {DFU_GETSTATUS},
       WaitOutcome::kDone},
      {"error at open (errFIRMWARE) clears",
       {Status(STATE_DFU_ERROR, 0, STATUS_errFIRMWARE), Status(STATE_DFU_IDLE)},
       {DFU_GETSTATUS, DFU_CLRSTATUS, DFU_GETSTATUS}, WaitOutcome::kDone},
      {"download-idle aborts", {Status(STATE_DFU_DOWNLOAD_IDLE), Status(STATE_DFU_IDLE)},
       {DFU_GETSTATUS, DFU_ABORT, DFU_GETSTATUS}, WaitOutcome::kDone},
      {"upload-idle aborts", {Status(STATE_DFU_UPLOAD_IDLE), Status(STATE_DFU_IDLE)},
       {DFU_GETSTATUS, DFU_ABORT, DFU_GETSTATUS}, WaitOutcome::kDone},
      {"busy is waited out first",
       {Status(STATE_DFU_DOWNLOAD_BUSY, 30), Status(STATE_DFU_DOWNLOAD_BUSY, 30), Status(STATE_DFU_DOWNLOAD_IDLE),
        Status(STATE_DFU_IDLE)},
       {DFU_GETSTATUS, DFU_GETSTATUS, DFU_GETSTATUS, DFU_ABORT, DFU_GETSTATUS}, WaitOutcome::kDone},
      {"a device stuck in error", std::vector<Reply>(20, Status(STATE_DFU_ERROR, 0, STATUS_errUNKNOWN)),
       {DFU_GETSTATUS, DFU_CLRSTATUS, DFU_GETSTATUS, DFU_CLRSTATUS, DFU_GETSTATUS, DFU_CLRSTATUS, DFU_GETSTATUS,
        DFU_CLRSTATUS, DFU_GETSTATUS, DFU_CLRSTATUS, DFU_GETSTATUS, DFU_CLRSTATUS, DFU_GETSTATUS, DFU_CLRSTATUS,
        DFU_GETSTATUS, DFU_CLRSTATUS},
       WaitOutcome::kBadState},
      {"run-time mode is not ours to fix", {Status(STATE_IDLE)}, {DFU_GETSTATUS}, WaitOutcome::kBadState},
      {"a stop inside an erase whose polls stall: asked again",
       {Stall(), Status(STATE_DFU_DOWNLOAD_IDLE), Status(STATE_DFU_IDLE)},
       {DFU_GETSTATUS, DFU_GETSTATUS, DFU_ABORT, DFU_GETSTATUS}, WaitOutcome::kDone},
      {"a part that stalls every poll is given up on", std::vector<Reply>(10, Stall()),
       {DFU_GETSTATUS, DFU_GETSTATUS, DFU_GETSTATUS, DFU_GETSTATUS}, WaitOutcome::kUsbError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.t.replies.assign(c.replies.begin(), c.replies.end());
    auto w = r.waiter();
    EXPECT_EQ(w.BringToIdle().outcome, c.outcome);
    EXPECT_EQ(r.t.Requests(), c.requests);
  }
}

// SetDeadline bounds BringToIdle as a whole. A poll timeout that would end past the deadline is
// not slept, and no request leaves after the deadline. The null stop pointer means only the
// deadline can end the wait early.
TEST(DeviceWaiter, ADeadlineBoundsTheReturnToIdleOfADeviceThatStaysBusy) {
  const struct {
    const char* name;
    std::vector<Reply> replies;
    WaitOutcome outcome;
    std::chrono::milliseconds spent_at_most;
  } cases[] = {
      {"busy for ever", std::vector<Reply>(40, Status(STATE_DFU_DOWNLOAD_BUSY, 2000)), WaitOutcome::kTimedOut, 10000ms},
      {"a poll past the deadline is not waited out",
       {Status(STATE_DFU_DOWNLOAD_BUSY, 60000), Status(STATE_DFU_DOWNLOAD_BUSY, 60000)}, WaitOutcome::kTimedOut,
       10000ms},
      {"busy, then idle in time",
       {Status(STATE_DFU_DOWNLOAD_BUSY, 2000), Status(STATE_DFU_DOWNLOAD_IDLE), Status(STATE_DFU_IDLE)},
       WaitOutcome::kDone, 2000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.t.replies.assign(c.replies.begin(), c.replies.end());
    DeviceWaiter w(r.rq, r.clock, {}, nullptr);
    const auto start = r.clock.now;
    w.SetDeadline(start + 10000ms);
    EXPECT_EQ(w.BringToIdle().outcome, c.outcome);
    // With zero latency, the busy-then-idle case spends exactly the one 2000 ms poll. The ABORT
    // and the last GETSTATUS add no time.
    EXPECT_LE(r.clock.now - start, c.spent_at_most);
    const auto deadline = std::chrono::duration_cast<std::chrono::milliseconds>((start + 10000ms).time_since_epoch());
    for (const auto& call : r.t.calls) EXPECT_LE(call.at, deadline);
  }
}

}  // namespace
