/*
 * Implements the system helpers for Linux. Random bytes come from getrandom, process identity and
 * liveness from getpid and kill with signal 0, and CPU time from getrusage. The executable's
 * folder comes from /proc/self/exe and the user's settings folder from XDG_CONFIG_HOME or HOME.
 * PreciseSleeps lowers the thread's timer slack and restores it afterwards.
 */
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "platform/system.h"

namespace oskadi::platform {

namespace fs = std::filesystem;

bool RandomBytes(void* data, std::size_t size) {
  auto* p = static_cast<std::uint8_t*>(data);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::getrandom(p + got, size - got, 0);
    // A call cut short by a signal is retried. Any other error, or a return of zero, gives up.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

long ProcessId() { return static_cast<long>(::getpid()); }

bool ProcessRunning(long pid) {
  // Signal 0 only probes for the process. Ids of zero or below, and this process's own id, count
  // as running. Otherwise only ESRCH (no such process) counts as gone, so EPERM for another user's
  // process keeps it counted as running.
  return pid <= 0 || pid == ProcessId() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

double ProcessCpuSeconds() {
  rusage self {};
  getrusage(RUSAGE_SELF, &self);
  return static_cast<double>(self.ru_utime.tv_sec + self.ru_stime.tv_sec) +
         static_cast<double>(self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1e6;
}

fs::path ExecutableDir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // When the link cannot be read, the current folder stands in for the executable's folder.
  return ec ? fs::current_path() : exe.parent_path();
}

std::optional<fs::path> UserSettingsDir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) return fs::path(xdg) / "oskadi-flash";
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home) / ".config" / "oskadi-flash";
  return std::nullopt;
}

std::vector<std::string> Arguments(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

PreciseSleeps::PreciseSleeps() {
  const int slack = prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL);
  // The new slack is 1 ns. previous_ is set only when both the read and the change succeed, so the
  // destructor restores only a value that was actually changed.
  if (slack >= 0 && prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL) == 0) previous_ = slack;
}

PreciseSleeps::~PreciseSleeps() {
  if (previous_ >= 0) prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(previous_), 0UL, 0UL, 0UL);
}

}  // namespace oskadi::platform
