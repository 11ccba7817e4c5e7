#pragma once
// Password to key seed: a password exactly as long as the seed is used as its
// UTF-16LE bytes; any other length is hashed with SHA-1 (of its 8-bit
// encoding) and the digest repeated to fill the seed.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "codec/codec_types.h"

namespace oskadi::codec {

// The password's bytes in code page 1252; what the code page cannot hold
// (a surrogate pair counts as one character) becomes '?'.
std::string EncodeWindows1252(std::u16string_view text);

// The digest repeated end to end, cut to the seed's length.
void SpreadHashIntoBuffer(std::span<const std::uint8_t> digest, std::span<std::uint8_t> seed);

// Fills seed (the block cipher's seed size) from a non-empty password.
void DeriveSeed(std::u16string_view password, TEncoding encoding, std::span<std::uint8_t> seed);

}  // namespace oskadi::codec
