#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

namespace oskadi::platform {

// Opens a file for reading only if it is a regular file: a FIFO or a device
// could block for ever or never end, and its size means nothing. The check
// is made on the open file, never on the name. Returns the descriptor and
// sets *size; throws FileError ("Not a regular file (a FIFO)" and the like).
int OpenRegularFile(const std::filesystem::path& path, std::uint64_t* size);

// Reads a whole regular file. Throws FileError when it cannot, when it is not
// a regular file, or when it is larger than max_size.
std::vector<std::uint8_t> ReadWholeFile(const std::filesystem::path& path, std::uint64_t max_size);

// Reads a regular file from start to end in pieces of at most 1 MiB, handing
// each to `piece`: memory stays the same whatever the file's size. Throws
// FileError as ReadWholeFile does.
void ReadFileInPieces(const std::filesystem::path& path, const std::function<void(std::span<const std::uint8_t>)>& piece);

}  // namespace oskadi::platform
