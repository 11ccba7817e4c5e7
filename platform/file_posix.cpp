// Files on POSIX systems: the regular file reader and the system's wording.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/append_file.h"
#include "platform/file_error.h"
#include "platform/read_file.h"

namespace oskadi::platform {

// Masks the mode down to its type bits, so permission bits never change the answer; a type not
// listed here falls to "a special file".
const char* FileTypeName(unsigned st_mode) {
  switch (st_mode & S_IFMT) {
    case S_IFREG: return "a regular file";
    case S_IFDIR: return "a folder";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFIFO: return "a FIFO";
    case S_IFSOCK: return "a socket";
    case S_IFLNK: return "a symbolic link";
    default: return "a special file";
  }
}

RegularFile::RegularFile(const std::filesystem::path& path) : path_(path) {
  // Non-blocking, so that opening a FIFO with no writer does not wait for one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) ThrowFileError("Cannot open file", path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    ThrowFileError("Cannot open file", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    // A folder gets the system's own EISDIR wording; any other type gets a reason naming it, e.g.
    // "Not a regular file (a FIFO)".
    if (S_ISDIR(st.st_mode)) ThrowFileError("Cannot open file", path, EISDIR);
    ThrowFileError("Cannot open file", path, std::string("Not a regular file (") + FileTypeName(st.st_mode) + ")");
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // With O_NONBLOCK taken off just above, ReadSome's reads wait for data as on any regular file;
  // the descriptor is owned from here and closed by the destructor.
  handle_ = fd;
  // The size is the one seen at open; the file may grow or shrink later, which ReadWholeFile
  // allows for by stopping at the first 0.
  size_ = static_cast<std::uint64_t>(st.st_size);
}

RegularFile::~RegularFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::size_t RegularFile::ReadSome(void* data, std::size_t n, const char* what) {
  for (;;) {
    const ssize_t r = ::read(static_cast<int>(handle_), data, n);
    // A read interrupted by a signal is tried again, so EINTR never reaches the caller as a
    // failure.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) ThrowFileError(what, path_, errno);
    return static_cast<std::size_t>(r);
  }
}

AppendFile::~AppendFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

bool AppendFile::Open(const std::filesystem::path& path, std::string* why) {
  // O_NONBLOCK makes opening a FIFO with no reader fail at once (ENXIO) instead of waiting; 0644
  // applies only when the file is created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  struct stat st {};
  // A FIFO is accepted here, unlike in RegularFile, since appending needs neither a size nor an
  // end.
  if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode))) {
    ::close(fd);
    *why = "not a regular file or a FIFO";
    return false;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  handle_ = fd;
  return true;
}

bool AppendFile::Write(std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(static_cast<int>(handle_), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Any error but EINTR, or a write of 0 bytes with data left, gives false with errno as the
    // system left it; a partial write just moves on to the rest.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace oskadi::platform
