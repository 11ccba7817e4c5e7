#pragma once
// The decoder and encoder every DfuSe file path goes through. Knows nothing of USB.
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "dfuse/file/wire.h"
#include "dfuse/image.h"
#include "dfuse/types.h"

namespace oskadi::dfuse {

// A DfuSe file as decoded: its identity and its targets, in file order.
struct DfuFileContents {
  WORD vid = 0;
  WORD pid = 0;
  WORD bcd = 0;
  std::vector<Image> images;
};

// Decodes a whole DfuSe file held in memory. Checks the suffix first
// (STDFUFILES_BADSUFFIX: signature, length, DFU release, CRC), then every size
// and count against the bytes really there (STDFUFILES_BADFORMAT), and the
// elements' ranges (STDFUFILES_BADADDRESSRANGE: past 4 GiB, or overlapping
// within a target). Returns STDFUFILES_NOERROR and fills out, or a code.
DWORD DecodeDfuFile(std::span<const BYTE> bytes, DfuFileContents& out);

// One target's bytes (target prefix, element headers, data), ready to append.
// Refuses elements past 4 GiB or overlapping (STDFUFILES_BADADDRESSRANGE) and
// a target too big for its 32-bit size field (STDFUFILES_BADFORMAT). Names
// longer than the 255-byte field are cut to it.
DWORD EncodeTarget(const Image& image, std::vector<BYTE>& out);

// A complete file around targets made by EncodeTarget: prefix with the image
// size (file length without the suffix), the targets, suffix and CRC.
// Refuses more than 255 targets or a file past 4 GiB (STDFUFILES_BADFORMAT).
DWORD EncodeDfuFile(WORD vid, WORD pid, WORD bcd, std::span<const std::vector<BYTE>> targets,
                    std::vector<BYTE>& out);

}  // namespace oskadi::dfuse
