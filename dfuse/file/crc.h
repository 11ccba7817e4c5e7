#pragma once
#include <span>

#include "dfuse/types.h"

namespace oskadi::dfuse {

// The suffix CRC of DFU 1.1 (CRC-32/JAMCRC: reflected 0xEDB88320, start
// 0xFFFFFFFF, no final inversion) over every byte of b except the last four,
// so it can be run on a whole file. Fewer than five bytes give 0xFFFFFFFF.
DWORD calculateCRC(std::span<const BYTE> b);

// The same register run on over more bytes, all of them: calculateCRC of a
// file is UpdateCRC(0xFFFFFFFF, all but its last four bytes), in any pieces.
DWORD UpdateCRC(DWORD crc, std::span<const BYTE> b);

}  // namespace oskadi::dfuse
