#include "platform/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/file_error.h"

namespace oskadi::platform {

int OpenRegularFile(const std::filesystem::path& path, std::uint64_t* size) {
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
    if (S_ISDIR(st.st_mode)) ThrowFileError("Cannot open file", path, EISDIR);
    ThrowFileError("Cannot open file", path, std::string("Not a regular file (") + FileTypeName(st.st_mode) + ")");
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  *size = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

std::vector<std::uint8_t> ReadWholeFile(const std::filesystem::path& path, std::uint64_t max_size) {
  std::uint64_t size = 0;
  const int fd = OpenRegularFile(path, &size);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (size > max_size || size > SIZE_MAX) ThrowFileError("Cannot read file", path, EFBIG);

  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ThrowFileError("Cannot read file", path, errno);
    if (n == 0) break;  // shrank while we read: take what is there
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

void ReadFileInPieces(const std::filesystem::path& path, const std::function<void(std::span<const std::uint8_t>)>& piece) {
  std::uint64_t size = 0;
  const int fd = OpenRegularFile(path, &size);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Not zeroed: every byte handed on was read. A small file needs no more than its size.
  const std::size_t capacity = static_cast<std::size_t>(std::clamp<std::uint64_t>(size, 4096, std::uint64_t{1} << 20));
  const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[capacity]);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.get(), capacity);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ThrowFileError("Cannot read file", path, errno);
    if (n == 0) return;
    piece(std::span<const std::uint8_t>(buffer.get(), static_cast<std::size_t>(n)));
  }
}

}  // namespace oskadi::platform
