#include "platform/read_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/file_error.h"

namespace oskadi::platform {

std::vector<std::uint8_t> ReadWholeFile(const std::filesystem::path& path, std::uint64_t max_size) {
  RegularFile file(path);
  const std::uint64_t size = file.Size();
  if (size > max_size || size > SIZE_MAX) ThrowFileError("Cannot read file", path, EFBIG);

  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const std::size_t n = file.ReadSome(bytes.data() + done, bytes.size() - done);
    if (n == 0) break;  // shrank while we read: take what is there
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

void ReadFileInPieces(const std::filesystem::path& path, const std::function<void(std::span<const std::uint8_t>)>& piece) {
  RegularFile file(path);
  const std::uint64_t size = file.Size();
  // Not zeroed: every byte handed on was read. A small file needs no more than its size.
  const std::size_t capacity = static_cast<std::size_t>(std::clamp<std::uint64_t>(size, 4096, std::uint64_t{1} << 20));
  const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[capacity]);
  for (;;) {
    const std::size_t n = file.ReadSome(buffer.get(), capacity);
    if (n == 0) return;
    piece(std::span<const std::uint8_t>(buffer.get(), n));
  }
}

}  // namespace oskadi::platform
