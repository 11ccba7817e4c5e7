#include "platform/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_error.h"

namespace oskadi::platform {

std::vector<std::uint8_t> ReadWholeFile(const std::filesystem::path& path, std::size_t max_size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) platform::ThrowFileError("Cannot open file", path, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) platform::ThrowFileError("Cannot read file", path, errno);
  // Only a regular file has a size to trust; a FIFO or a device could block or never end.
  if (S_ISDIR(st.st_mode)) platform::ThrowFileError("Cannot read file", path, EISDIR);
  if (!S_ISREG(st.st_mode)) platform::ThrowFileError("Cannot read file", path, EINVAL);
  if (static_cast<std::uint64_t>(st.st_size) > max_size) platform::ThrowFileError("Cannot read file", path, EFBIG);

  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) platform::ThrowFileError("Cannot read file", path, errno);
    if (n == 0) break;  // shrank while we read: take what is there
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

}  // namespace oskadi::platform
