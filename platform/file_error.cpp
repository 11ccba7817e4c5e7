/*
 * Builds the one wording for file failures, the action, then the path in quotes, then the reason,
 * and throws it as a FileError that keeps the reason alone.
 */
#include "platform/file_error.h"

#include <cstring>

#include "platform/text.h"

namespace oskadi::platform {

void ThrowFileError(const char* what, const std::filesystem::path& path, std::string_view reason) {
  throw FileError(std::string(what) + " \"" + PathText(path) + "\". " + std::string(reason), std::string(reason));
}

void ThrowFileError(const char* what, const std::filesystem::path& path, int err) {
  ThrowFileError(what, path, std::string_view(std::strerror(err)));
}

}  // namespace oskadi::platform
