#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace oskadi::platform {

// A file written at its end only, a line at a time (a log): made when
// missing, a regular file or a pipe (a FIFO), shared with readers while open.
// Each Write goes to the system at once, so a crash loses at most the line
// being written.
class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // False, with the system's reason in *why, when it cannot be opened or is
  // neither a regular file nor a pipe.
  bool Open(const std::filesystem::path& path, std::string* why);
  bool IsOpen() const { return handle_ != -1; }
  // False when the text could not be written whole.
  bool Write(std::string_view text);

 private:
  std::intptr_t handle_ = -1;  // a descriptor, or a Windows HANDLE
};

}  // namespace oskadi::platform
