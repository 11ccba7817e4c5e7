#include "cli/signals.h"


namespace oskadi::cli {

namespace {

// How often a device command polls its operations: often enough for a
// responsive progress bar, rarely enough to cost nothing.
constexpr long kPollMs = 100;

static_assert(std::atomic<int>::is_always_lock_free);

void OnSignal(int sig) {
  int none = 0;
  g_signal.compare_exchange_strong(none, sig);
  // A second Ctrl-C means "now": the next one ends the program at once.
  platform::StopRequests::BackToDefault(sig);
}

}  // namespace

std::atomic<int> g_signal{0};

SignalScope::SignalScope() {
  g_signal = 0;
  requests_.emplace(OnSignal);
}

SignalScope::~SignalScope() = default;

const char* SignalName(int sig) {
  return sig == platform::kStopInterrupt ? "Ctrl-C" : sig == platform::kStopTerminate ? "SIGTERM" : "SIGHUP";
}

void ThrowIfInterrupted() {
  if (const int sig = g_signal) throw Interrupted(sig);
}

void SleepPoll() {
  platform::SleepMs(kPollMs);
}

}  // namespace oskadi::cli
