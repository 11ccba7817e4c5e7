#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <array>

#include "platform/console.h"

namespace oskadi::platform {

static_assert(kStopInterrupt == SIGINT && kStopHangUp == SIGHUP && kStopTerminate == SIGTERM);

namespace {

constexpr std::array<int, 3> kStops = {SIGINT, SIGTERM, SIGHUP};

// The terminal's settings from before the echo was turned off, for the
// signal handlers, which may only touch plain globals.
struct termios g_saved {};
constexpr std::array<int, 5> kEndingSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

void QuietTerminal() {
  struct termios quiet = g_saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
  quiet.c_lflag |= ECHONL;  // Enter still moves to the next line
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
}

// Puts the echo back before the signal does what it does: ends the program,
// or stops it (Ctrl-Z), after which the echo goes off again.
void OnEndingSignal(int sig) {
  tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
  struct sigaction dfl {}, mine {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, &mine);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  // Only a stop comes back here, once continued.
  sigaction(sig, &mine, nullptr);
  QuietTerminal();
}

}  // namespace

bool IsTerminal(int stream) { return isatty(stream) != 0; }

bool EnableTerminalEscapes(int stream) { return IsTerminal(stream); }

struct StopRequests::Saved {
  std::array<struct sigaction, kStops.size()> old{};
  struct sigaction old_pipe {};
};

StopRequests::StopRequests(void (*on)(int)) : saved_(std::make_unique<Saved>()) {
  struct sigaction sa {};
  sa.sa_handler = on;
  sigemptyset(&sa.sa_mask);
  for (std::size_t i = 0; i < kStops.size(); ++i) sigaction(kStops[i], &sa, &saved_->old[i]);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &saved_->old_pipe);
}

StopRequests::~StopRequests() {
  for (std::size_t i = 0; i < kStops.size(); ++i) sigaction(kStops[i], &saved_->old[i], nullptr);
  sigaction(SIGPIPE, &saved_->old_pipe, nullptr);
}

void StopRequests::BackToDefault(int request) { signal(request, SIG_DFL); }

struct EchoOff::Saved {
  std::array<struct sigaction, kEndingSignals.size()> old{};
};

EchoOff::EchoOff() {
  if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &g_saved) != 0) return;
  active_ = true;
  saved_ = std::make_unique<Saved>();
  struct sigaction sa {};
  sa.sa_handler = OnEndingSignal;
  sa.sa_flags = SA_RESTART;  // the read goes on after a stop and continue
  sigemptyset(&sa.sa_mask);
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i) sigaction(kEndingSignals[i], &sa, &saved_->old[i]);
  QuietTerminal();
}

EchoOff::~EchoOff() {
  if (!active_) return;
  tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
  for (std::size_t i = 0; i < kEndingSignals.size(); ++i) sigaction(kEndingSignals[i], &saved_->old[i], nullptr);
}

void WritesFailPastSizeLimit() { signal(SIGXFSZ, SIG_IGN); }

void UseUtf8Console() {}

void SleepMs(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, nullptr);
}

}  // namespace oskadi::platform
