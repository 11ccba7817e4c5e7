#include <windows.h>

#include <atomic>

#include "platform/console.h"

namespace oskadi::platform {

namespace {

HANDLE Std(int stream) {
  return ::GetStdHandle(stream == 0 ? STD_INPUT_HANDLE : stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

std::atomic<void (*)(int)> g_on{nullptr};
std::atomic<bool> g_default[16];

// Runs on a thread of its own. The program stops its work itself; after a
// closed window, log-off or shut-down the system ends it when this returns,
// so it waits a little for that work to end first.
BOOL WINAPI OnControl(DWORD type) {
  const int request = type == CTRL_C_EVENT ? kStopInterrupt : type == CTRL_CLOSE_EVENT ? kStopHangUp : kStopTerminate;
  void (*on)(int) = g_on.load();
  if (!on || g_default[request].load()) return FALSE;
  on(request);
  if (type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT) ::Sleep(4000);
  return TRUE;
}

}  // namespace

bool IsTerminal(int stream) {
  DWORD mode = 0;
  return ::GetConsoleMode(Std(stream), &mode) != 0;
}

bool EnableTerminalEscapes(int stream) {
  const HANDLE h = Std(stream);
  DWORD mode = 0;
  if (!::GetConsoleMode(h, &mode)) return false;
  return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) || ::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

struct StopRequests::Saved {};

StopRequests::StopRequests(void (*on)(int)) {
  for (auto& d : g_default) d = false;
  g_on = on;
  ::SetConsoleCtrlHandler(OnControl, TRUE);
}

StopRequests::~StopRequests() {
  ::SetConsoleCtrlHandler(OnControl, FALSE);
  g_on = nullptr;
}

void StopRequests::BackToDefault(int request) { g_default[request & 15] = true; }

struct EchoOff::Saved {
  DWORD mode = 0;
};

EchoOff::EchoOff() {
  const HANDLE in = Std(0);
  DWORD mode = 0;
  if (!::GetConsoleMode(in, &mode)) return;
  saved_ = std::make_unique<Saved>();
  saved_->mode = mode;
  // Ctrl-C still reaches the handlers; the console gives the echo back itself.
  if (::SetConsoleMode(in, (mode & ~ENABLE_ECHO_INPUT) | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT)) active_ = true;
}

EchoOff::~EchoOff() {
  if (!active_) return;
  ::SetConsoleMode(Std(0), saved_->mode);
  // The typed line's Enter was not shown.
  DWORD written = 0;
  ::WriteConsoleW(Std(2), L"\r\n", 2, &written, nullptr);
}

void WritesFailPastSizeLimit() {}

void UseUtf8Console() {
  ::SetConsoleOutputCP(CP_UTF8);
  ::SetConsoleCP(CP_UTF8);
}

void SleepMs(long ms) { ::Sleep(static_cast<DWORD>(ms)); }

}  // namespace oskadi::platform
