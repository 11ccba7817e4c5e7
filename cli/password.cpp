#include "cli/password.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <iostream>
#include <istream>
#include <optional>

#include "codec/codec.h"
#include "platform/settings.h"
#include "platform/text.h"

namespace oskadi::cli {

namespace {

// The terminal's settings from before the echo was turned off, for the
// signal handlers, which may only touch plain globals.
struct termios g_saved {};

constexpr std::array<int, 5> kEndingSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

void EchoOff() {
  struct termios quiet = g_saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
  quiet.c_lflag |= ECHONL;  // Enter still moves to the next line
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
}

// Puts the echo back before the signal does what it does: ends the program,
// or stops it (Ctrl-Z), after which the echo goes off again.
void OnSignal(int sig) {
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
  EchoOff();
}

// While alive, a password typed on the terminal is not shown, and the
// terminal is given its echo back on every way out: return, exception, or
// a signal.
class TerminalEchoOff {
 public:
  TerminalEchoOff() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &g_saved) != 0) return;
    active_ = true;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sa.sa_flags = SA_RESTART;  // the read goes on after a stop and continue
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < kEndingSignals.size(); ++i) sigaction(kEndingSignals[i], &sa, &old_[i]);
    EchoOff();
    std::cerr << "Password: " << std::flush;
  }
  ~TerminalEchoOff() {
    if (!active_) return;
    tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
    for (std::size_t i = 0; i < kEndingSignals.size(); ++i) sigaction(kEndingSignals[i], &old_[i], nullptr);
  }
  TerminalEchoOff(const TerminalEchoOff&) = delete;
  TerminalEchoOff& operator=(const TerminalEchoOff&) = delete;

 private:
  bool active_ = false;
  std::array<struct sigaction, kEndingSignals.size()> old_{};
};

}  // namespace

std::u16string ObtainPassword(const Args& args, std::istream& in) {
  if (!args.Flag("--password-stdin")) return platform::LoadCodecPassword();
  std::string line;
  {
    std::optional<TerminalEchoOff> quiet;
    if (&in == &std::cin) quiet.emplace();
    std::getline(in, line);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) {
    platform::WipeString(line);
    throw UsageError("--password-stdin: no password on standard input");
  }
  std::u16string password = platform::Utf8ToUtf16(line);
  platform::WipeString(line);
  return password;
}

void ConfigureCodec(const Args& args, codec::TCodec& codec, codec::TCryptographicLibrary& library) {
  std::u16string password = ObtainPassword(args, std::cin);
  codec::ConfigureProgramCodec(codec, library, password);
  platform::WipeString(password);
}

}  // namespace oskadi::cli
