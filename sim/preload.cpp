// Running under the umockdev preload: the preload must be in place when the
// process starts, so a program that needs it starts itself again with it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/fixture.h"

#ifndef OSKADI_SIM_SHIM
#error "OSKADI_SIM_SHIM must name the open shim library"
#endif
#ifndef OSKADI_SIM_LSAN_SUPPRESSIONS
#error "OSKADI_SIM_LSAN_SUPPRESSIONS must name the leak suppressions file"
#endif

namespace oskadi::sim {
namespace {

constexpr const char* kMarker = "OSKADI_SIM_PRELOADED";

std::string Joined(const char* name, const std::string& add, char sep) {
  const char* old = std::getenv(name);
  if (!old || !*old) return add;
  std::string value = old;
  if (value.find(add) != std::string::npos) return value;
  return add + sep + value;
}

std::vector<std::pair<std::string, std::string>> Variables() {
  return {
      {"LD_PRELOAD", Joined("LD_PRELOAD", std::string(OSKADI_SIM_SHIM) + ":libumockdev-preload.so.0", ':')},
      // The sanitizer runtime must tolerate a library loaded ahead of it, and
      // GLib's process-long caches are not leaks of ours.
      {"ASAN_OPTIONS", Joined("ASAN_OPTIONS", "verify_asan_link_order=0", ':')},
      {"LSAN_OPTIONS", Joined("LSAN_OPTIONS", "suppressions=" OSKADI_SIM_LSAN_SUPPRESSIONS, ':')},
  };
}

}  // namespace

void EnsurePreloaded(char** argv) {
  if (std::getenv(kMarker)) return;
  for (const auto& [name, value] : Variables()) setenv(name.c_str(), value.c_str(), 1);
  setenv(kMarker, "1", 1);
  execv("/proc/self/exe", argv);
  std::perror("cannot restart under the umockdev preload");
  std::exit(127);
}

std::vector<std::string> PreloadEnvironment() {
  std::vector<std::string> env;
  for (const auto& [name, value] : Variables()) env.push_back(name + "=" + value);
  if (const char* dir = std::getenv("UMOCKDEV_DIR")) env.push_back(std::string("UMOCKDEV_DIR=") + dir);
  return env;
}

}  // namespace oskadi::sim
