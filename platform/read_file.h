#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace oskadi::platform {

// Reads a whole regular file. Throws FileError when it cannot, when it is not
// a regular file, or when it is larger than max_size.
std::vector<std::uint8_t> ReadWholeFile(const std::filesystem::path& path, std::size_t max_size);

}  // namespace oskadi::platform
