/*
 * Tests the AES block codec against a known-answer vector and against the single-block AES in the
 * test support, the CBC link built on it under mixed bulk, single and cloned calls, the checks on
 * key length and the burning of a key, and the random stream's nonce sequence.
 */
#include <gtest/gtest.h>

#include "codec/aes.h"
#include "codec/links.h"
#include "codec/random_stream.h"
#include "codec_test_support.h"

namespace oskadi::codec {
namespace {

using test::Bytes;

Bytes Hex(std::string_view hex) {
  Bytes b;
  // Two characters make one byte, and a trailing odd character is ignored.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) b.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return b;
}

TEST(Aes, ReproducesFips197AppendixC3) {
  const Bytes key = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const Bytes plain = Hex("00112233445566778899aabbccddeeff");
  const Bytes cipher = Hex("8ea2b7ca516745bfeafc49904b496089");
  TAESKey aesKey(key);
  TAESBlockCodec aes(aesKey);
  Bytes out(16), back(16);
  aes.Encrypt_Block(plain.data(), out.data());
  EXPECT_EQ(out, cipher);
  // Decrypt_Block takes the destination first and the source second, the reverse of Encrypt_Block
  // above.
  aes.Decrypt_Block(back.data(), out.data());
  EXPECT_EQ(back, plain);
  aes.Encrypt_Block(out.data(), out.data());  // in place is allowed
  EXPECT_EQ(out, test::AesBlock(key, cipher.data()));
}

TEST(Aes, KeyTakesOnlyAesSizesAndBurnsToZeros) {
  EXPECT_THROW(TAESKey(Bytes(31)), std::invalid_argument);
  EXPECT_THROW(TAESKey(Bytes(0)), std::invalid_argument);
  // Burn is expected to zero the key, so saving it writes 32 zero bytes.
  TAESKey key(test::RandomBytes(32));
  key.Burn();
  test::TBytesStream saved;
  key.SaveToStream(saved);
  EXPECT_EQ(saved.bytes, Bytes(32, 0));
}

// CBC links against the definition (single-block AES from the test), with
// bulk and single calls mixed and a clone chaining from the same value, as
// the stream tail does: the codec's running CBC context must follow each.
TEST(Aes, CbcLinksFollowTheDefinitionInEveryCallPattern) {
  const Bytes keyBytes = test::RandomBytes(32, 7);
  TAESKey key(keyBytes);
  TAESBlockCodec aes(key);
  const Bytes iv = test::RandomBytes(16, 8);
  const Bytes plain = test::RandomBytes(16 * 300, 9);
  Bytes expected;
  Bytes x = iv;
  // The expected ciphertext follows CBC by hand: C[b] = AES(P[b] xor C[b-1]), with the IV standing
  // in for C[-1].
  for (std::size_t b = 0; b < 300; ++b) {
    x = test::AesBlock(keyBytes, test::Xor(&plain[16 * b], x.data()).data());
    expected.insert(expected.end(), x.begin(), x.end());
  }
  // Each pattern's block counts repeat in turn; {1} is all single calls and {300} is one bulk
  // call.
  const std::vector<std::size_t> patterns[] = {{1}, {300}, {64}, {1, 63, 2, 1, 100, 3}, {7, 1, 1, 50}};
  for (const auto& pattern : patterns) {
    SCOPED_TRACE(pattern.size());
    TCBCLink enc(key, iv.data(), aes), dec(key, iv.data(), aes);
    Bytes cipher(plain.size()), back(plain.size());
    std::size_t at = 0;
    for (std::size_t i = 0; at < 300; ++i) {
      // The last call is cut to what remains; e.g. {64} makes calls of 64, 64, 64, 64 and 44
      // blocks.
      const std::size_t n = std::min(pattern[i % pattern.size()], 300 - at);
      if (n == 1) {
        enc.Encrypt_Block(&plain[16 * at], &cipher[16 * at]);
      } else {
        enc.Encrypt_Blocks(&plain[16 * at], &cipher[16 * at], n);
      }
      // A clone used in between must not disturb the original's chain.
      auto probe = enc.Clone();
      Bytes scratch(16);
      probe->Encrypt_Block(plain.data(), scratch.data());
      dec.Decrypt_Blocks(&back[16 * at], &cipher[16 * at], n);
      at += n;
    }
    EXPECT_EQ(cipher, expected);
    EXPECT_EQ(back, plain);
    // After all 300 blocks the chain value is the last ciphertext block.
    EXPECT_EQ(0, std::memcmp(enc.ChainValue().data(), &expected[expected.size() - 16], 16));
  }
  // Decryption in place, block by block.
  TCBCLink dec(key, iv.data(), aes);
  Bytes inPlace = expected;
  // In place, the link must keep each ciphertext block before it is overwritten, because the next
  // block chains from it.
  for (std::size_t b = 0; b < 300; ++b) dec.Decrypt_Block(&inPlace[16 * b], &inPlace[16 * b]);
  EXPECT_EQ(inPlace, plain);
}

TEST(RandomStream, EachNonceIsOneStepOfTheSequenceLeastSignificantByteFirst) {
  const std::uint64_t seed = 0x0123456789ABCDEFULL;
  TRandomStream r(seed);
  std::uint64_t expected = seed;
  for (int step = 0; step < 3; ++step) {
    // Each read of 8 bytes is the next state x = x * Factor + 1 (mod 2^64), sent least significant
    // byte first.
    expected = expected * TRandomStream::Factor + 1;
    std::uint8_t got[8];
    ASSERT_EQ(r.Read(got, 8), 8);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], static_cast<std::uint8_t>(expected >> (8 * i))) << step << "/" << i;
  }
  std::uint8_t none = 0xAA;
  EXPECT_EQ(r.Read(&none, 0), 0);
  // Zero and negative lengths read nothing and leave the buffer untouched.
  EXPECT_EQ(r.Read(&none, -5), 0);
  EXPECT_EQ(none, 0xAA);
}

}  // namespace
}  // namespace oskadi::codec
