/*
 * Implements the same system helpers for Windows. Random bytes come from the system-preferred
 * BCrypt generator, and liveness from OpenProcess and the exit code. CPU time comes from
 * GetProcessTimes and the executable path from GetModuleFileNameW. Settings live under %APPDATA%,
 * arguments are read from the wide command line as UTF-8, and PreciseSleeps holds a 1 ms timer
 * period while it lives.
 */
#include <windows.h>
#include <bcrypt.h>
#include <shellapi.h>
#include <timeapi.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/system.h"
#include "platform/text.h"

namespace oskadi::platform {

namespace fs = std::filesystem;

bool RandomBytes(void* data, std::size_t size) {
  auto* p = static_cast<unsigned char*>(data);
  while (size > 0) {
    // BCryptGenRandom takes a ULONG count, so large requests go in chunks of at most 1 MiB.
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 20));
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, p, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
    p += n;
    size -= n;
  }
  return true;
}

long ProcessId() { return static_cast<long>(::GetCurrentProcessId()); }

bool ProcessRunning(long pid) {
  if (pid <= 0 || pid == ProcessId()) return true;
  const HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return ::GetLastError() != ERROR_INVALID_PARAMETER;  // no such process; anything else: keep its files
  DWORD code = 0;
  // A failed exit-code query also counts as running, so the caller never treats an unknown process
  // as gone.
  const bool running = !::GetExitCodeProcess(h, &code) || code == STILL_ACTIVE;
  ::CloseHandle(h);
  return running;
}

double ProcessCpuSeconds() {
  FILETIME created{}, ended{}, kernel{}, user{};
  if (!::GetProcessTimes(::GetCurrentProcess(), &created, &ended, &kernel, &user)) return 0;
  // Joins the two 32-bit halves of each time. Kernel plus user ticks divided by 1e7 gives seconds,
  // so 25,000,000 ticks is 2.5 s.
  const auto ticks = [](const FILETIME& t) { return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
  return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;  // 100 ns ticks
}

fs::path ExecutableDir() {
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    // A return equal to the buffer size means the name was cut short, so the buffer doubles and
    // the call repeats. A return of zero is failure and falls back to the current folder.
    const DWORD n = ::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
    if (n == 0) return fs::current_path();
    if (n < name.size()) {
      name.resize(n);
      return fs::path(name).parent_path();
    }
    name.resize(name.size() * 2);
  }
}

std::optional<fs::path> UserSettingsDir() {
  if (const wchar_t* appdata = ::_wgetenv(L"APPDATA"); appdata && *appdata) return fs::path(appdata) / L"oskadi-flash";
  return std::nullopt;
}

std::vector<std::string> Arguments(int, char**) {
  std::vector<std::string> out;
  int count = 0;
  // Entry 0, the program name, is skipped. If the command line cannot be parsed, no arguments are
  // returned.
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!wide) return out;
  for (int i = 1; i < count; ++i)
    out.push_back(Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(wide[i]))));
  ::LocalFree(wide);
  return out;
}

PreciseSleeps::PreciseSleeps() {
  // previous_ records that timeBeginPeriod succeeded, so the destructor ends only a period this
  // object began.
  if (::timeBeginPeriod(1) == TIMERR_NOERROR) previous_ = 1;
}

PreciseSleeps::~PreciseSleeps() {
  if (previous_ == 1) ::timeEndPeriod(1);
}

}  // namespace oskadi::platform
