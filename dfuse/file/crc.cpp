#include "dfuse/file/crc.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define OSKADI_CRC_FOLDING 1
#endif

namespace oskadi::dfuse {

namespace {

DWORD TableCRC(DWORD crc, std::span<const BYTE> b) {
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

#ifdef OSKADI_CRC_FOLDING
// The table does about a byte a cycle, and a checked decrypt of a large file
// spent a third of its time here. Carry-less multiplication (PCLMULQDQ)
// folds 16-byte blocks instead, as Intel describes it for any CRC
// polynomial: a 128-bit block X that D bits of the message follow is, modulo
// the polynomial, its high-order half times x^(64+D) plus its low-order half
// times x^D, each product under 96 bits, added into the block D bits on.
// The constants are those powers reduced modulo 0x104C11DB7, less one
// power: the product of two reflected 64-bit halves lands one bit short of
// the 128-bit register. They sit reflected in the upper half of a 64-bit lane.
constexpr std::uint64_t kFold512High = 0x653D982200000000;  // x^(575) mod P
constexpr std::uint64_t kFold512Low = 0xCAD38E8F00000000;   // x^(511) mod P
constexpr std::uint64_t kFold128High = 0x65673B4600000000;  // x^(191) mod P
constexpr std::uint64_t kFold128Low = 0x9BA54C6F00000000;   // x^(127) mod P

__attribute__((target("pclmul,sse2"))) inline __m128i Constants(std::uint64_t high_half, std::uint64_t low_half) {
  // The register's low lane holds the block's high-order coefficients.
  return _mm_set_epi64x(static_cast<long long>(low_half), static_cast<long long>(high_half));
}

__attribute__((target("pclmul,sse2"))) inline __m128i Fold(__m128i x, __m128i k, const BYTE* next) {
  const __m128i folded = _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
  return _mm_xor_si128(folded, _mm_loadu_si128(reinterpret_cast<const __m128i*>(next)));
}

// Takes the whole 16-byte blocks of b (at least four), leaving the rest in b.
__attribute__((target("pclmul,sse2"))) DWORD FoldCRC(DWORD crc, std::span<const BYTE>& b) {
  const BYTE* p = b.data();
  const BYTE* const end = p + b.size();
  const __m128i k512 = Constants(kFold512High, kFold512Low);
  const __m128i k128 = Constants(kFold128High, kFold128Low);
  // Four blocks in flight, so that the multiplications overlap.
  __m128i x0 = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)),
                             _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  __m128i x2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
  __m128i x3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
  for (p += 64; end - p >= 64; p += 64) {
    x0 = Fold(x0, k512, p);
    x1 = Fold(x1, k512, p + 16);
    x2 = Fold(x2, k512, p + 32);
    x3 = Fold(x3, k512, p + 48);
  }
  alignas(16) BYTE held[64];
  _mm_store_si128(reinterpret_cast<__m128i*>(held), x1);
  _mm_store_si128(reinterpret_cast<__m128i*>(held + 16), x2);
  _mm_store_si128(reinterpret_cast<__m128i*>(held + 32), x3);
  __m128i x = x0;
  for (int i = 0; i < 3; ++i) x = Fold(x, k128, held + 16 * i);
  for (; end - p >= 16; p += 16) x = Fold(x, k128, p);
  // What is left stands for all the bytes so far: the table finishes it.
  _mm_store_si128(reinterpret_cast<__m128i*>(held), x);
  b = b.subspan(static_cast<std::size_t>(p - b.data()));
  return TableCRC(0, std::span<const BYTE>(held, 16));
}

bool CanFold() {
  static const bool can = __builtin_cpu_supports("pclmul");
  return can;
}
#endif

}  // namespace

DWORD UpdateCRC(DWORD crc, std::span<const BYTE> b) {
#ifdef OSKADI_CRC_FOLDING
  if (b.size() >= 64 && CanFold()) crc = FoldCRC(crc, b);
#endif
  return TableCRC(crc, b);
}

DWORD calculateCRC(std::span<const BYTE> b) {
  if (b.size() <= 4) return 0xFFFFFFFF;
  return UpdateCRC(0xFFFFFFFF, b.first(b.size() - 4));
}

}  // namespace oskadi::dfuse
