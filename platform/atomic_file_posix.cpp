#include "platform/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "platform/file_error.h"
#include "platform/system.h"
#include "platform/wipe.h"
#include "platform/read_file.h"

namespace oskadi::platform {

namespace fs = std::filesystem;

namespace {
constexpr std::size_t kBufferSize = 64 * 1024;
constexpr int kMaxLinkHops = 40;  // as the kernel's own limit

fs::path FolderOf(const fs::path& file) { return file.parent_path().empty() ? fs::path(".") : file.parent_path(); }

// An existing output must be a regular file: replacing /dev/null or a FIFO
// with a file of plain firmware is never what was meant.
bool ExistingRegularFile(const fs::path& target, const fs::path& final, struct stat* st) {
  if (::stat(final.c_str(), st) != 0) return false;
  if (S_ISDIR(st->st_mode)) ThrowFileError("Cannot create file", target, EISDIR);
  if (!S_ISREG(st->st_mode))
    ThrowFileError("Cannot create file", target, std::string("Not a regular file (") + FileTypeName(st->st_mode) + ")");
  return true;
}

bool unnamed_files_allowed = true;

// A file in `dir` with no name, where the file system can make one and
// /proc lets us give it a name later; -1 with errno 0 where it cannot.
int OpenAnonymous(const fs::path& dir, unsigned mode) {
  static const bool proc = ::access("/proc/self/fd", X_OK) == 0;
  errno = 0;
  if (!proc || !unnamed_files_allowed) return -1;
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) errno = 0;
  return fd;
}

// An unguessable hidden name beside `final`, made exclusively.
std::string HiddenName(const fs::path& final, const char* ending) {
  static thread_local std::random_device rd;
  return "." + final.filename().string() + "." + std::to_string(rd()) + ending;
}

// A partial file's name says whose it is: ".<name>.<pid>.<n>.part", so that
// the next write of the same output can tell a dead process's leftover.
std::string PartName(const fs::path& final) {
  static thread_local std::random_device rd;
  return "." + final.filename().string() + "." + std::to_string(::getpid()) + "." + std::to_string(rd()) + ".part";
}

bool AllDigits(std::string_view s) {
  return !s.empty() && s.size() <= 10 && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The pid in a partial file's name of `final`, or 0 when the name is none.
pid_t PartOwner(std::string_view name, const fs::path& final) {
  const std::string prefix = "." + final.filename().string() + ".";
  constexpr std::string_view ending = ".part";
  if (name.size() <= prefix.size() + ending.size() || name.substr(0, prefix.size()) != prefix ||
      name.substr(name.size() - ending.size()) != ending)
    return 0;
  const std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - ending.size());
  const auto dot = middle.find('.');
  if (dot == std::string_view::npos || !AllDigits(middle.substr(0, dot)) || !AllDigits(middle.substr(dot + 1))) return 0;
  const long pid = std::stol(std::string(middle.substr(0, dot)));
  return pid > 0 && pid <= 0x7FFFFFFF ? static_cast<pid_t>(pid) : 0;
}

// A process killed while it wrote (kill -9, a power cut leaves none) leaves
// its partial file, a plain copy perhaps: the next write of that output
// removes it. Only our own regular files whose writer is gone are touched;
// a reused pid keeps its file until that process too has ended.
void RemoveDeadPartials(const fs::path& dir, const fs::path& final) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const int dfd = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    const pid_t owner = PartOwner(e->d_name, final);
    if (owner == 0 || ProcessRunning(owner)) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
      continue;
    ::unlinkat(dfd, e->d_name, 0);
  }
  ::closedir(d);
}

// The mode a new file of `mode` gets: the process's umask applies.
unsigned WithUmask(unsigned mode) {
  unsigned mask = 0022;
  bool known = false;
  if (FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, f))
      if (std::sscanf(line, "Umask: %o", &mask) == 1) {
        known = true;
        break;
      }
    std::fclose(f);
  }
  if (!known) {
    const mode_t m = ::umask(0);  // kernels before 4.7 say it only this way
    ::umask(m);
    mask = m;
  }
  return mode & ~mask & 07777;
}

}  // namespace

void SetUnnamedFilesForTesting(bool allowed) { unnamed_files_allowed = allowed; }

fs::path ResolveOutputPath(const fs::path& target) {
  // What the kernel reaches through the links decides first: /dev/stdout
  // names a pipe or a terminal through links no path leads back from.
  struct stat st {};
  ExistingRegularFile(target, target, &st);
  fs::path p = target;
  for (int hops = 0;; ++hops) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
    if (hops == kMaxLinkHops) ThrowFileError("Cannot create file", target, ELOOP);
    std::error_code ec;
    // /dev/stdout, /dev/fd/N: a link to whatever a descriptor holds open, be
    // it a pipe, a terminal or a file the shell opened; never a place to put
    // a new file in.
    if (fs::canonical(FolderOf(p), ec).string().rfind("/proc/", 0) == 0)
      ThrowFileError("Cannot create file", target, "Not a regular file (an open file descriptor)");
    const fs::path link = fs::read_symlink(p, ec);
    if (ec) ThrowFileError("Cannot create file", target, ec.value());
    p = link.is_absolute() ? link : FolderOf(p) / link;
  }
}

void CheckOutputWritable(const fs::path& target) {
  if (target.empty()) ThrowFileError("Cannot create file", target, ENOENT);
  const fs::path final = ResolveOutputPath(target);
  RefuseSettingsFile(target, final);
  struct stat st {};
  ExistingRegularFile(target, final, &st);
  const fs::path dir = FolderOf(final);
  int fd = OpenAnonymous(dir, 0600);
  if (fd < 0 && errno != 0) ThrowFileError("Cannot create file", target, errno);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  for (int attempt = 0; attempt < 16; ++attempt) {
    const fs::path probe = dir / HiddenName(final, ".probe");
    fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ::close(fd);
      ::unlink(probe.c_str());
      return;
    }
    if (errno != EEXIST) ThrowFileError("Cannot create file", target, errno);
  }
  ThrowFileError("Cannot create file", target, EEXIST);
}

bool CopyIntoNewFile(const fs::path& from, const fs::path& to, unsigned mode) {
  RegularFile in(from);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (out < 0 && errno == EEXIST) return false;
  if (out < 0) ThrowFileError("Cannot create file", to, errno);
  int err = 0;
  std::vector<std::uint8_t> buffer(kBufferSize);
  for (;;) {
    ssize_t n = 0;
    try {
      n = static_cast<ssize_t>(in.ReadSome(buffer.data(), buffer.size()));
    } catch (const FileError&) {
      WipeBytes(buffer);
      ::close(out);
      ::unlink(to.c_str());
      throw;
    }
    if (n == 0) break;
    ssize_t done = 0;
    while (done < n) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        err = w < 0 ? errno : ENOSPC;
        break;
      }
      done += w;
    }
    if (err) break;
  }
  WipeBytes(buffer);
  if (!err && ::fsync(out) != 0) err = errno;
  if (::close(out) != 0 && !err) err = errno;
  if (err) {
    ::unlink(to.c_str());
    ThrowFileError("Stream write error", to, err);
  }
  return true;
}

AtomicFileWriter::AtomicFileWriter(fs::path target, unsigned mode) : target_(std::move(target)), buffer_(kBufferSize) {
  if (target_.empty()) ThrowFileError("Cannot create file", target_, ENOENT);
  final_ = ResolveOutputPath(target_);
  RefuseSettingsFile(target_, final_);
  struct stat st {};
  const bool exists = ExistingRegularFile(target_, final_, &st);
  if (exists) mode = st.st_mode & 07777;
  const fs::path dir = FolderOf(final_);
  fd_ = OpenAnonymous(dir, mode);
  if (fd_ < 0 && errno != 0) ThrowFileError("Cannot create file", target_, errno);
  anonymous_ = fd_ >= 0;
  if (!anonymous_) {
    RemoveDeadPartials(dir, final_);
    // Named, the partial file is its owner's alone until it is complete: it
    // may be plain firmware, and a crash may leave it behind.
    named_mode_ = exists ? st.st_mode & 07777 : WithUmask(mode);
  }
  // Exclusive create with an unguessable name: nothing else can be there first.
  for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
    temp_ = dir / PartName(final_);
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0 && errno != EEXIST) ThrowFileError("Cannot create file", target_, errno);
  }
  if (fd_ < 0) {
    temp_.clear();
    ThrowFileError("Cannot create file", target_, EEXIST);
  }
  if (!anonymous_) {
    ::fchmod(fd_, 0600);  // whatever the umask made of it
    if (exists && (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) && ::fchown(fd_, st.st_uid, st.st_gid) == 0)
      ::fchmod(fd_, 0600);  // a change of owner may have cleared it
  } else if (exists) {
    // open() applies the umask; an existing target's mode is kept as it was,
    // and so is its owner where we may set it (root replacing a user's file).
    ::fchmod(fd_, st.st_mode & 07777);
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) {
      if (::fchown(fd_, st.st_uid, st.st_gid) == 0) ::fchmod(fd_, st.st_mode & 07777);
    }
  }
}

void AtomicFileWriter::Flush() {
  std::size_t done = 0;
  while (done < used_) {
    const ssize_t n = ::write(fd_, buffer_.data() + done, used_ - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ThrowFileError("Stream write error", target_, n < 0 ? errno : ENOSPC);
    done += static_cast<std::size_t>(n);
  }
  used_ = 0;
}

// The finished anonymous file gets a hidden name beside the target, from
// which the rename puts it in place.
void AtomicFileWriter::LinkUnderTempName() {
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  const fs::path dir = FolderOf(final_);
  for (int attempt = 0; attempt < 16; ++attempt) {
    temp_ = dir / PartName(final_);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp_.c_str(), AT_SYMLINK_FOLLOW) == 0) return;
    if (errno != EEXIST) break;
  }
  const int err = errno;
  temp_.clear();
  ThrowFileError("Cannot create file", target_, err);
}

void AtomicFileWriter::Commit() {
  if (committed_ || fd_ < 0) return;
  Flush();
  if (::fsync(fd_) != 0) ThrowFileError("Stream write error", target_, errno);
  if (anonymous_) {
    // Nothing there yet: the complete file takes its name at once, with no
    // other name beside it even for a moment.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, final_.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      const int fd = fd_;
      fd_ = -1;
      if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(final_.c_str());
        ThrowFileError("Stream write error", target_, err);
      }
      committed_ = true;
      return;
    }
    if (errno != EEXIST) ThrowFileError("Cannot create file", target_, errno);
    LinkUnderTempName();
  }
  // Complete: the file takes the mode it is meant to have as it takes its name.
  if (!anonymous_ && ::fchmod(fd_, named_mode_) != 0) {
    const int err = errno;
    Discard();
    ThrowFileError("Cannot create file", target_, err);
  }
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    const int err = errno;
    Discard();
    ThrowFileError("Stream write error", target_, err);
  }
  if (::rename(temp_.c_str(), final_.c_str()) != 0) {
    const int err = errno;
    Discard();
    ThrowFileError("Cannot create file", target_, err);
  }
  temp_.clear();
  committed_ = true;
}

void AtomicFileWriter::Discard() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

}  // namespace oskadi::platform
