#pragma once
// Ctrl-C, SIGTERM and SIGHUP during a device command: they only raise a flag,
// so the command stops its operations itself and the device is told to abort
// instead of being left mid-transfer.
#include <array>
#include <atomic>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/console.h"

namespace oskadi::cli {

// The first signal received while a SignalScope is alive, or 0.
extern std::atomic<int> g_signal;

// Installs the handlers for its lifetime; a reader that goes away (`| head`)
// must not end us mid-transfer either.
class SignalScope {
 public:
  SignalScope();
  ~SignalScope();
  SignalScope(const SignalScope&) = delete;
  SignalScope& operator=(const SignalScope&) = delete;

 private:
  std::optional<platform::StopRequests> requests_;
};

const char* SignalName(int sig);

// Thrown where a command gives up its work for a signal; main() then exits
// with the signal's status. What the work was writing is not left behind.
class Interrupted : public std::runtime_error {
 public:
  explicit Interrupted(int sig) : std::runtime_error(std::string("interrupted (") + SignalName(sig) + ")"), sig_(sig) {}
  int Signal() const { return sig_; }

 private:
  int sig_;
};

// Throws Interrupted once a signal has come.
void ThrowIfInterrupted();

// Sleeps one poll interval; a signal cuts it short.
void SleepPoll();

}  // namespace oskadi::cli
