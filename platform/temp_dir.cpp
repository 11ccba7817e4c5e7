/*
 * Creates and checks the user's private folder for plain firmware on POSIX, names temporary
 * firmware files inside it, and removes such files left by processes that are gone. Every call to
 * PrivateTempDir creates the folder if needed and checks it with lstat: it must be a directory
 * owned by the user. Any group or other rights on it are then removed.
 */
#include "platform/temp_dir.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/file_error.h"

namespace oskadi::platform {

namespace fs = std::filesystem;

namespace {

fs::path Candidate() {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run && fs::is_directory(run))
    return fs::path(run) / "oskadi-flash";
  // Without a usable runtime folder, the uid in the name keeps different users' folders apart.
  return fs::path("/tmp") / ("oskadi-flash-" + std::to_string(::getuid()));
}

}  // namespace

fs::path PrivateTempDir() {
  const fs::path dir = Candidate();
  // A folder that already exists is accepted here and checked below.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) ThrowFileError("Cannot create folder", dir, errno);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) ThrowFileError("Cannot open folder", dir, errno);
  // Plain firmware goes in here: refuse anything another user could read or swap.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) ThrowFileError("Unsafe temporary folder", dir, EPERM);
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    ThrowFileError("Unsafe temporary folder", dir, errno);
  return dir;
}

fs::path NewTempFirmwarePath() {
  static std::atomic<unsigned> counter{0};
  // The pid plus a per-process counter make names unique across processes and calls:
  // "tmpf-4321-0.d", then "tmpf-4321-1.d".
  return PrivateTempDir() / ("tmpf-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".d");
}

void RemoveStaleTempFiles() {
  std::error_code ec;
  const fs::path dir = PrivateTempDir();
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("tmpf-", 0) != 0) continue;
    // The digits after "tmpf-" are the owning process's pid. Names that parse to 0, or to this
    // process's pid, are kept.
    const long pid = std::strtol(name.c_str() + 5, nullptr, 10);
    if (pid <= 0 || pid == ::getpid()) continue;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) fs::remove(entry.path(), ec);
  }
}

}  // namespace oskadi::platform
