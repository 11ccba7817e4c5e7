#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

#include "platform/file_error.h"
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

// A file in `dir` with no name, where the file system can make one and
// /proc lets us give it a name later; -1 with errno 0 where it cannot.
int OpenAnonymous(const fs::path& dir, unsigned mode) {
  static const bool proc = ::access("/proc/self/fd", X_OK) == 0;
  errno = 0;
  if (!proc) return -1;
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) errno = 0;
  return fd;
}

// An unguessable hidden name beside `final`, made exclusively.
std::string HiddenName(const fs::path& final, const char* ending) {
  static thread_local std::random_device rd;
  return "." + final.filename().string() + "." + std::to_string(rd()) + ending;
}

}  // namespace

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
  struct stat st {};
  const bool exists = ExistingRegularFile(target_, final_, &st);
  if (exists) mode = st.st_mode & 07777;
  const fs::path dir = FolderOf(final_);
  fd_ = OpenAnonymous(dir, mode);
  if (fd_ < 0 && errno != 0) ThrowFileError("Cannot create file", target_, errno);
  anonymous_ = fd_ >= 0;
  // Exclusive create with an unguessable name: nothing else can be there first.
  for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
    temp_ = dir / HiddenName(final_, ".part");
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd_ < 0 && errno != EEXIST) ThrowFileError("Cannot create file", target_, errno);
  }
  if (fd_ < 0) {
    temp_.clear();
    ThrowFileError("Cannot create file", target_, EEXIST);
  }
  if (exists) {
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
    temp_ = dir / HiddenName(final_, ".part");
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
