#include "platform/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file_error.h"
#include "platform/system.h"

namespace oskadi::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTempPrefix = "tmpf-";

fs::path Candidate() {
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run && fs::is_directory(run))
    return fs::path(run) / "oskadi-flash";
  return fs::path("/tmp") / ("oskadi-flash-" + std::to_string(::getuid()));
}

enum class Safety { kSafe, kMissing, kUnsafe };

// Plain firmware goes in here: anything another user could read into, swap
// or have planted files in is unsafe. Only read rights given away are
// taken back; nobody could have put anything there through them.
Safety Check(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return errno == ENOENT ? Safety::kMissing : Safety::kUnsafe;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 022) != 0) return Safety::kUnsafe;
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return Safety::kUnsafe;
  return Safety::kSafe;
}

// The folders this process made because the usual one was unsafe, by the
// usual one's path; removed at exit when empty.
struct Fallbacks {
  std::mutex mutex;
  std::map<fs::path, fs::path> by_candidate;
  ~Fallbacks() {
    for (const auto& [candidate, dir] : by_candidate) ::rmdir(dir.c_str());
  }
};
Fallbacks& TheFallbacks() {
  static Fallbacks f;
  return f;
}

std::string FallbackPrefix(const fs::path& candidate) { return candidate.filename().string() + "."; }

fs::path Fallback(const fs::path& candidate) {
  Fallbacks& f = TheFallbacks();
  std::lock_guard lock(f.mutex);
  if (const auto it = f.by_candidate.find(candidate); it != f.by_candidate.end() && Check(it->second) == Safety::kSafe)
    return it->second;
  std::string tmpl = (candidate.parent_path() / (FallbackPrefix(candidate) + std::to_string(::getpid()) + ".XXXXXX"))
                         .string();
  if (!::mkdtemp(tmpl.data())) ThrowFileError("Cannot create folder", tmpl, errno);
  const fs::path dir(tmpl);
  if (Check(dir) != Safety::kSafe) ThrowFileError("Unsafe temporary folder", dir, EPERM);
  f.by_candidate[candidate] = dir;
  return dir;
}

bool ProcessGone(long pid) { return !ProcessRunning(pid); }

// "tmpf-<pid>-..." and the writer's partial ".tmpf-<pid>-....part".
bool StaleTempFile(const std::string& name) {
  const std::string bare = !name.empty() && name[0] == '.' ? name.substr(1) : name;
  if (bare.rfind(kTempPrefix, 0) != 0) return false;
  return ProcessGone(std::strtol(bare.c_str() + std::char_traits<char>::length(kTempPrefix), nullptr, 10));
}

void RemoveStaleIn(const fs::path& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::error_code rm;
    if (StaleTempFile(entry.path().filename().string())) fs::remove(entry.path(), rm);
  }
}

}  // namespace

fs::path PrivateTempDir() {
  const fs::path dir = Candidate();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) ThrowFileError("Cannot create folder", dir, errno);
  if (Check(dir) == Safety::kSafe) return dir;
  return Fallback(dir);
}

fs::path NewTempFirmwarePath() {
  static std::atomic<unsigned> counter{0};
  return PrivateTempDir() /
         (kTempPrefix + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".d");
}

fs::path NewTempFirmwareFile() {
  const fs::path p = NewTempFirmwarePath();
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) ThrowFileError("Cannot create file", p, errno);
  ::close(fd);
  return p;
}

void RemoveStaleTempFiles() {
  const fs::path mine = PrivateTempDir();
  RemoveStaleIn(mine);
  // Folders made in place of an unsafe one by processes that are gone.
  const fs::path candidate = Candidate();
  const std::string prefix = FallbackPrefix(candidate);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(candidate.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(prefix, 0) != 0 || entry.path() == mine) continue;
    if (!ProcessGone(std::strtol(name.c_str() + prefix.size(), nullptr, 10))) continue;
    if (Check(entry.path()) != Safety::kSafe) continue;  // not ours to look into
    RemoveStaleIn(entry.path());
    ::rmdir(entry.path().c_str());  // only when nothing else is kept there
  }
}

}  // namespace oskadi::platform
