#include "platform/file_error.h"

#include <sys/stat.h>

#include <cstring>

namespace oskadi::platform {

void ThrowFileError(const char* what, const std::filesystem::path& path, int err) {
  ThrowFileError(what, path, std::string_view(std::strerror(err)));
}

void ThrowFileError(const char* what, const std::filesystem::path& path, std::string_view reason) {
  throw FileError(std::string(what) + " \"" + path.string() + "\". " + std::string(reason));
}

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

}  // namespace oskadi::platform
