#include "dfuse/file/crc.h"

#include <zlib.h>

#include <algorithm>

namespace oskadi::dfuse {

DWORD UpdateCRC(DWORD crc, std::span<const BYTE> b) {
  // zlib's CRC-32 is the same reflected register with a final inversion; undo
  // it. zlib takes 32-bit lengths, so feed it in slices.
  uLong z = crc ^ 0xFFFFFFFF;
  while (!b.empty()) {
    const std::size_t n = std::min<std::size_t>(b.size(), 1u << 30);
    z = ::crc32(z, b.data(), static_cast<uInt>(n));
    b = b.subspan(n);
  }
  return static_cast<DWORD>(z) ^ 0xFFFFFFFF;
}

DWORD calculateCRC(std::span<const BYTE> b) {
  if (b.size() <= 4) return 0xFFFFFFFF;
  return UpdateCRC(0xFFFFFFFF, b.first(b.size() - 4));
}

}  // namespace oskadi::dfuse
