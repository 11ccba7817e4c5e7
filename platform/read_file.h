#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

namespace oskadi::platform {

// A regular file open for reading. Only a regular file is opened: a FIFO or
// a device could block for ever or never end, and its size means nothing.
// The check is made on the open file, never on the name. Bytes are read as
// they are, never translated (no text mode anywhere).
class RegularFile {
 public:
  // Throws FileError ("Cannot open file ...", "Not a regular file (a FIFO)"
  // and the like).
  explicit RegularFile(const std::filesystem::path& path);
  ~RegularFile();
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;

  std::uint64_t Size() const { return size_; }
  // Up to n bytes, as one read of the system gives them; 0 only at the end.
  // A failure throws FileError("<what> "<path>". <reason>"), never looks
  // like the end.
  std::size_t ReadSome(void* data, std::size_t n, const char* what = "Cannot read file");

 private:
  std::filesystem::path path_;
  std::intptr_t handle_ = -1;  // a descriptor, or a Windows HANDLE
  std::uint64_t size_ = 0;
};

// Reads a whole regular file. Throws FileError when it cannot, when it is not
// a regular file, or when it is larger than max_size.
std::vector<std::uint8_t> ReadWholeFile(const std::filesystem::path& path, std::uint64_t max_size);

// Reads a regular file from start to end in pieces of at most 1 MiB, handing
// each to `piece`: memory stays the same whatever the file's size. Throws
// FileError as ReadWholeFile does.
void ReadFileInPieces(const std::filesystem::path& path, const std::function<void(std::span<const std::uint8_t>)>& piece);

}  // namespace oskadi::platform
