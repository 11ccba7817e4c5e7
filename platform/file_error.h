#pragma once
#include <filesystem>
#include <stdexcept>
#include <string>

namespace oskadi::platform {

// A file that cannot be opened, created, read or written. The message names
// the path and the system's reason, so a user can act on it.
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "<what> "<path>". <strerror(err)>" - the one wording for file failures.
[[noreturn]] void ThrowFileError(const char* what, const std::filesystem::path& path, int err);

}  // namespace oskadi::platform
