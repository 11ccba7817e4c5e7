/*
 * Turns a password into a key seed. A password exactly half the seed's length is copied in as
 * little-endian UTF-16 code units. Any other non-empty password is narrowed to code page 1252 and
 * hashed with SHA-1, and the 20-byte digest is repeated over the seed. The narrowed copy is wiped
 * whether or not hashing throws.
 */
#include "codec/key_derivation.h"

#include <openssl/crypto.h>

#include <array>
#include <stdexcept>

#include "codec/algorithms.h"
#include "platform/settings.h"

namespace oskadi::codec {

namespace {

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// The upper half of the code page, taken from the one table the program
// widens with, so narrowing is its exact inverse.
const std::array<char16_t, 128>& UpperHalf() {
  // Built once, on first use, by widening the bytes 0x80 to 0xFF through the platform's converter.
  static const std::array<char16_t, 128> table = [] {
    std::string bytes;
    for (int b = 0x80; b <= 0xFF; ++b) bytes.push_back(static_cast<char>(b));
    const std::u16string wide = platform::WidenCp1252(bytes);
    std::array<char16_t, 128> t{};
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = wide[i];
    return t;
  }();
  return table;
}

char NarrowCp1252(char16_t c) {
  if (c < 0x80) return static_cast<char>(c);
  const auto& upper = UpperHalf();
  // Linear search of the 128 entries; a character that is not in the table becomes '?'.
  for (std::size_t i = 0; i < upper.size(); ++i)
    if (upper[i] == c) return static_cast<char>(0x80 + i);
  return '?';
}

}  // namespace

std::string EncodeWindows1252(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A valid surrogate pair becomes one '?', and both of its units are consumed.
    if (IsHighSurrogate(text[i]) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      out.push_back('?');
      ++i;
      continue;
    }
    out.push_back(NarrowCp1252(text[i]));
  }
  return out;
}

void SpreadHashIntoBuffer(std::span<const std::uint8_t> digest, std::span<std::uint8_t> seed) {
  if (digest.empty()) throw std::invalid_argument("empty digest");
  // With a 20-byte digest and a 32-byte seed, seed bytes 20 to 31 repeat digest bytes 0 to 11.
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = digest[i % digest.size()];
}

void DeriveSeed(std::u16string_view password, TEncoding encoding, std::span<std::uint8_t> seed) {
  if (password.empty()) throw std::invalid_argument("no key from an empty password");
  // For a 32-byte seed, a 16-character password is used directly: 'A' (0x0041) fills two bytes,
  // 0x41 then 0x00.
  if (password.size() * 2 == seed.size()) {
    for (std::size_t i = 0; i < password.size(); ++i) {
      seed[2 * i] = static_cast<std::uint8_t>(password[i] & 0xFF);
      seed[2 * i + 1] = static_cast<std::uint8_t>(password[i] >> 8);
    }
    return;
  }
  (void)encoding;  // the one encoding there is
  std::string bytes = EncodeWindows1252(password);
  TSecureBytes<20> digest;
  try {
    TSHA1().Hash({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, digest.data());
  } catch (...) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    throw;
  }
  OPENSSL_cleanse(bytes.data(), bytes.size());
  SpreadHashIntoBuffer({digest.data(), digest.size()}, seed);
}

}  // namespace oskadi::codec
