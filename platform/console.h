#pragma once
// The terminal and the requests to stop a command-line program gets, behind
// one face for every system.
#include <memory>

namespace oskadi::platform {

// The requests to stop a command honours, numbered as POSIX numbers its
// signals on every system, so that exit statuses (128 + number) agree.
inline constexpr int kStopInterrupt = 2;   // Ctrl-C
inline constexpr int kStopHangUp = 1;      // the terminal went away (Windows: its window was closed)
inline constexpr int kStopTerminate = 15;  // asked to end (Windows: Ctrl-Break, log-off, shut-down)

// Whether standard input (0), output (1) or error (2) is a terminal.
bool IsTerminal(int stream);

// Lets "\r\033[K" redraw a line on that terminal (on Windows, its virtual
// terminal mode); false where it cannot, and the caller prints plain lines.
bool EnableTerminalEscapes(int stream);

// While alive, the requests above only call `on` with their number, and a
// reader that goes away (`| head`) does not end the program either.
// After BackToDefault(n), the next request n ends the program at once.
class StopRequests {
 public:
  explicit StopRequests(void (*on)(int));
  ~StopRequests();
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;
  static void BackToDefault(int request);

 private:
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

// While alive, what is typed on the terminal is not shown (a password), and
// the echo comes back on every way out: return, exception, or a request to
// stop. Active() is false when standard input is no terminal.
class EchoOff {
 public:
  EchoOff();
  ~EchoOff();
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  bool Active() const { return active_; }

 private:
  struct Saved;
  bool active_ = false;
  std::unique_ptr<Saved> saved_;
};

// Past a file size limit a write should fail with an error that every writer
// reports and cleans up after, rather than end the program on the spot.
void WritesFailPastSizeLimit();

// Text the program prints or reads on the console is UTF-8 (on Windows, the
// console's code pages are set so; elsewhere it already is).
void UseUtf8Console();

// Sleeps `ms` milliseconds; a request to stop may cut it short.
void SleepMs(long ms);

}  // namespace oskadi::platform
