#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace oskadi::platform {

// Fills `data` from the system's source of random bytes; false when it has
// none to give.
bool RandomBytes(void* data, std::size_t size);

// `size` random bytes in lowercase hex (an id nobody else has); empty when
// the system has none to give.
inline std::string RandomHex(std::size_t size) {
  std::vector<unsigned char> bytes(size);
  if (!RandomBytes(bytes.data(), bytes.size())) return {};
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

// This process's id, as other processes see it.
long ProcessId();

// Whether a process of that id may still be running: true unless the system
// says for sure that none is.
bool ProcessRunning(long pid);

// The processor time this process has used so far, user and system, in seconds.
double ProcessCpuSeconds();

// Folder of the running executable.
std::filesystem::path ExecutableDir();

// The user's own folder for this program's settings ($XDG_CONFIG_HOME or
// ~/.config, then oskadi-flash; %APPDATA%\oskadi-flash on Windows), when the
// environment names one.
std::optional<std::filesystem::path> UserSettingsDir();

// The program's arguments after its name, as UTF-8: on Windows from the wide
// command line, since the narrow argv has been through the ANSI code page
// (an "Ω" in a file name arrives there as "O").
std::vector<std::string> Arguments(int argc, char** argv);

// While it lives, this thread's sleeps end when asked instead of up to the
// system's timer granularity later (about 15.6 ms on Windows, 50 us of slack
// on Linux): a flash waits out a device's poll timeout of a few milliseconds
// for every block.
class PreciseSleeps {
 public:
  PreciseSleeps();
  ~PreciseSleeps();
  PreciseSleeps(const PreciseSleeps&) = delete;
  PreciseSleeps& operator=(const PreciseSleeps&) = delete;

 private:
  long previous_ = -1;
};

}  // namespace oskadi::platform
