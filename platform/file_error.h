#pragma once
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace oskadi::platform {

// A file that cannot be opened, created, read or written. The message names
// the path and the system's reason, so a user can act on it.
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  FileError(const std::string& message, std::string reason) : std::runtime_error(message), reason_(std::move(reason)) {}
  // The system's reason alone ("No such file or directory"), for a message
  // of the caller's own wording.
  const std::string& Reason() const { return reason_; }

 private:
  std::string reason_;
};

// "<what> "<path>". <strerror(err)>" - the one wording for file failures.
[[noreturn]] void ThrowFileError(const char* what, const std::filesystem::path& path, int err);
// The same wording with a reason of our own where errno has none that fits.
[[noreturn]] void ThrowFileError(const char* what, const std::filesystem::path& path, std::string_view reason);

// "a FIFO", "a character device", ... for a file type other than a regular file.
const char* FileTypeName(unsigned st_mode);

}  // namespace oskadi::platform
