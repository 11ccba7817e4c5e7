#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace oskadi::platform {

// Writes a new file beside its target and renames it over the target only on
// Commit(). Destroyed without a commit, it removes what it wrote: a failure
// never leaves a half-written file, nor truncates a good one that was there.
// Output is buffered; a write or commit failure throws FileError.
class AtomicFileWriter {
 public:
  // mode is the new file's permission (the umask applies, as for any new file);
  // when the target exists, its permission is kept instead.
  explicit AtomicFileWriter(std::filesystem::path target, unsigned mode = 0666);
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  void Write(const void* data, std::size_t size);
  void Commit();
  const std::filesystem::path& Target() const { return target_; }

 private:
  void Flush();
  void Discard() noexcept;

  std::filesystem::path target_;
  std::filesystem::path temp_;
  int fd_ = -1;
  std::vector<std::uint8_t> buffer_;
  std::size_t used_ = 0;
  bool committed_ = false;
};

}  // namespace oskadi::platform
