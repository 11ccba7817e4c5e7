#include "platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

#include "platform/file_error.h"

namespace oskadi::platform {

namespace {
constexpr std::size_t kBufferSize = 64 * 1024;

// Zeroes the buffer before it goes: it may have held plain firmware.
void Wipe(std::vector<std::uint8_t>& b) {
  volatile std::uint8_t* p = b.data();
  for (std::size_t i = 0; i < b.size(); ++i) p[i] = 0;
}
}  // namespace

void ThrowFileError(const char* what, const std::filesystem::path& path, int err) {
  throw FileError(std::string(what) + " \"" + path.string() + "\". " + std::strerror(err));
}

AtomicFileWriter::AtomicFileWriter(std::filesystem::path target, unsigned mode)
    : target_(std::move(target)), buffer_(kBufferSize) {
  struct stat st {};
  if (::stat(target_.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) ThrowFileError("Cannot create file", target_, EISDIR);
    mode = st.st_mode & 07777;
  }
  std::random_device rd;
  const auto dir = target_.parent_path().empty() ? std::filesystem::path(".") : target_.parent_path();
  // Exclusive create with an unguessable name: nothing else can be there first.
  for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
    temp_ = dir / ("." + target_.filename().string() + "." + std::to_string(rd()) + ".part");
    fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd_ < 0 && errno != EEXIST) ThrowFileError("Cannot create file", target_, errno);
  }
  if (fd_ < 0) ThrowFileError("Cannot create file", target_, EEXIST);
  // open() applies the umask; an existing target's mode is kept as it was.
  if (::stat(target_.c_str(), &st) == 0) ::fchmod(fd_, st.st_mode & 07777);
}

AtomicFileWriter::~AtomicFileWriter() {
  if (!committed_) Discard();
  Wipe(buffer_);
}

void AtomicFileWriter::Write(const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    if (used_ == buffer_.size()) Flush();
    const std::size_t n = std::min(size, buffer_.size() - used_);
    std::memcpy(buffer_.data() + used_, p, n);
    used_ += n;
    p += n;
    size -= n;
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

void AtomicFileWriter::Commit() {
  if (committed_ || fd_ < 0) return;
  Flush();
  if (::fsync(fd_) != 0) ThrowFileError("Stream write error", target_, errno);
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp_.c_str());
    ThrowFileError("Stream write error", target_, err);
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp_.c_str());
    ThrowFileError("Cannot create file", target_, err);
  }
  committed_ = true;
}

void AtomicFileWriter::Discard() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

}  // namespace oskadi::platform
