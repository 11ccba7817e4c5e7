#pragma once
// Small files that several stations on one machine take turns on (a counter
// of values, the record of a list's used values): each holds the file's lock
// while it reads and rewrites it, so no two ever read the same state.
#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace oskadi::platform {

class LockedFile {
 public:
  // Opens `path` (made, empty, when `create` and it does not exist) and waits
  // for its exclusive lock. Throws FileError.
  LockedFile(std::filesystem::path path, bool create);
  ~LockedFile();
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  // The whole file as it is now, at most `limit` bytes (more is a FileError).
  std::string Read(std::size_t limit);
  // Puts `text` in the file's place as a whole, on the disk, before it
  // returns: a crash leaves the old content or the new, never a mix.
  void Replace(const std::string& text);
  // Adds `text` at the end, on the disk before it returns.
  void Append(const std::string& text);

 private:
  std::filesystem::path path_;
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

// What a command run for a value left: its exit status (-1 when it could not
// be started or did not exit by itself) and its standard output.
struct ShellResult {
  int status = -1;
  std::string out;
  std::string error;  // why it could not be run, when status is -1
};

// Runs `command` through the system's shell (sh -c, cmd /c) with `env` added
// to this process's environment; standard input reads nothing, standard
// error is this process's. More than `limit` bytes of output are cut off.
ShellResult RunShellCommand(const std::string& command, const std::vector<std::pair<std::string, std::string>>& env,
                            std::size_t limit);

}  // namespace oskadi::platform
