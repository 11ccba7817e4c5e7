#include "cli/signals.h"

#include <time.h>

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
  signal(sig, SIG_DFL);
}

}  // namespace

std::atomic<int> g_signal{0};

SignalScope::SignalScope() {
  g_signal = 0;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  for (std::size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &sa, &old_[i]);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe_);
}

SignalScope::~SignalScope() {
  for (std::size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &old_[i], nullptr);
  sigaction(SIGPIPE, &old_pipe_, nullptr);
}

const char* SignalName(int sig) { return sig == SIGINT ? "Ctrl-C" : sig == SIGTERM ? "SIGTERM" : "SIGHUP"; }

void ThrowIfInterrupted() {
  if (const int sig = g_signal) throw Interrupted(sig);
}

void SleepPoll() {
  timespec t{0, kPollMs * 1000000L};
  nanosleep(&t, nullptr);
}

}  // namespace oskadi::cli
