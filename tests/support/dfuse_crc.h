#pragma once
// A DfuSe file's CRC written into its suffix, computed apart from the
// program's own code, so that a test can damage a field and still pass the
// CRC check.
#include <cstdint>
#include <string>

namespace oskadi::test {

// CRC-32/JAMCRC over all but the last four bytes, stored there little-endian.
inline void FixDfuseCrc(std::string& file) {
  if (file.size() < 4) return;
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::size_t i = 0; i + 4 < file.size(); ++i) {
    crc ^= static_cast<unsigned char>(file[i]);
    for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  for (int i = 0; i < 4; ++i) file[file.size() - 4 + static_cast<std::size_t>(i)] = static_cast<char>(crc >> (8 * i));
}

}  // namespace oskadi::test
