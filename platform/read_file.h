#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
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

}  // namespace oskadi::platform
