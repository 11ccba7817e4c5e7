// Any bytes, cut into any pieces, decrypt without a crash or a leak, to the
// same plaintext as in one piece and of the length the format promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/codec.h"

namespace {

using namespace oskadi::codec;

struct TBytesStream : TStream {
  std::vector<std::uint8_t> bytes;
  void Write(const void* p, std::size_t n) override {
    const auto* b = static_cast<const std::uint8_t*>(p);
    bytes.insert(bytes.end(), b, b + n);
  }
};

struct TFixture {
  TCryptographicLibrary library;
  TCodec codec;
  TFixture() { ConfigureProgramCodec(codec, library, u"Fuzzing-Key-16ch"); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static TFixture f;
  if (size == 0) return 0;
  // The first byte says how many of the next bytes are piece sizes (0..7);
  // a size byte of 0 stands for a long piece.
  const std::size_t count = data[0] % 8;
  if (size < 1 + count) return 0;
  std::vector<std::size_t> pieces;
  for (std::size_t i = 0; i < count; ++i) pieces.push_back(data[1 + i] ? data[1 + i] : 4096);
  if (pieces.empty()) pieces.push_back(size);
  const std::uint8_t* body = data + 1 + count;
  const std::size_t len = size - 1 - count;

  TBytesStream cut;
  f.codec.Begin_DecryptMemory(cut);
  for (std::size_t at = 0, i = 0; at < len; ++i) {
    const std::size_t n = std::min(pieces[i % pieces.size()], len - at);
    f.codec.DecryptMemory(body + at, static_cast<std::int32_t>(n));
    at += n;
  }
  f.codec.End_DecryptMemory();

  TBytesStream whole;
  f.codec.Begin_DecryptMemory(whole);
  f.codec.DecryptMemory(body, static_cast<std::int32_t>(len));
  f.codec.End_DecryptMemory();

  if (cut.bytes != whole.bytes) std::abort();
  if (whole.bytes.size() != (len > 8 ? len - 8 : 0)) std::abort();
  if (f.codec.Mode() != TCodecMode::cmIdle) std::abort();
  return 0;
}
