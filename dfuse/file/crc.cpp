#include "dfuse/file/crc.h"

#include <zlib.h>

#include <algorithm>

namespace oskadi::dfuse {

DWORD calculateCRC(std::span<const BYTE> b) {
  if (b.size() <= 4) return 0xFFFFFFFF;
  auto rest = b.first(b.size() - 4);
  // zlib's CRC-32 is the same reflected register with a final inversion; undo
  // it. zlib takes 32-bit lengths, so feed it in slices.
  uLong crc = ::crc32(0L, Z_NULL, 0);
  while (!rest.empty()) {
    const std::size_t n = std::min<std::size_t>(rest.size(), 1u << 30);
    crc = ::crc32(crc, rest.data(), static_cast<uInt>(n));
    rest = rest.subspan(n);
  }
  return static_cast<DWORD>(crc) ^ 0xFFFFFFFF;
}

}  // namespace oskadi::dfuse
