#include <gtest/gtest.h>

#include "codec/stream_transform.h"
#include "codec_test_support.h"

namespace oskadi::codec {
namespace {

using test::Bytes;

const Bytes kKey = test::Utf16LeKey(test::kPassword);

// The byte format is the contract: every length class against the model.
TEST(StreamFormat, EncryptedBytesFollowTheFormat) {
  test::TProgramCodec program;
  for (std::size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 48u, 1007u}) {
    SCOPED_TRACE(n);
    const Bytes plain = test::RandomBytes(n, static_cast<unsigned>(n));
    const Bytes out = test::Encrypt(program.codec, plain);
    ASSERT_EQ(out.size(), n == 0 ? 0 : n + 8);
    if (n == 0) continue;
    EXPECT_EQ(out, test::ReferenceEncrypt(kKey, out.data(), plain));
    EXPECT_EQ(test::Decrypt(program.codec, out), plain);
  }
  EXPECT_EQ(program.codec.Mode(), TCodecMode::cmIdle);
}

// The output never depends on how the input is cut, whichever path (bulk or
// block by block) each piece takes.
TEST(StreamFormat, PieceSizesDoNotChangeTheBytes) {
  test::TProgramCodec program;
  const std::vector<std::vector<std::size_t>> splits = {
      {1}, {16}, {1024}, {15, 17}, {7, 1, 33, 500, 64, 3}, {2000}, {8, 1016}, {31, 1, 1024}};
  for (std::size_t n : {17u, 100u, 1024u + 16u + 5u, 4096u + 7u}) {
    const Bytes plain = test::RandomBytes(n, 3);
    for (const auto& split : splits) {
      SCOPED_TRACE(::testing::Message() << n << " split " << split[0]);
      const Bytes out = test::Encrypt(program.codec, plain, split);
      EXPECT_EQ(out, test::ReferenceEncrypt(kKey, out.data(), plain));
      EXPECT_EQ(test::Decrypt(program.codec, out, split), plain);
    }
  }
  // The same nonce gives the very same file for any cut, at the level below the codec.
  TAES aes(256);
  const auto key = aes.GenerateKey(kKey);
  const Bytes plain = test::RandomBytes(3000, 4);
  Bytes first;
  for (const auto& split : splits) {
    TRandomStream nonces(42);
    test::TBytesStream out;
    TNoncibleEncryptor enc(aes, std::make_shared<TCBC>(), *key, out, nonces);
    test::InPieces(plain, split, [&](const std::uint8_t* p, std::int32_t len) { enc.Encrypt(p, len); });
    enc.End_Encrypt();
    if (first.empty()) first = out.bytes;
    EXPECT_EQ(out.bytes, first);
  }
  std::uint64_t nonce = 42 * TRandomStream::Factor + 1;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(first[i], static_cast<std::uint8_t>(nonce >> (8 * i)));
}

TEST(StreamFormat, DecryptsTheModelsFilesOfEveryLength) {
  test::TProgramCodec program;
  const std::uint8_t nonce[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (std::size_t n = 1; n <= 70; ++n) {
    const Bytes plain = test::RandomBytes(n, static_cast<unsigned>(n + 100));
    EXPECT_EQ(test::Decrypt(program.codec, test::ReferenceEncrypt(kKey, nonce, plain)), plain) << n;
  }
  for (std::size_t n = 0; n <= 8; ++n)  // cut inside the nonce: nothing, and no error
    EXPECT_TRUE(test::Decrypt(program.codec, test::RandomBytes(n)).empty()) << n;
}

// Nonce byte j reaches the first block only; where that block is chained on
// its own (a body of 16 or of at least 32 bytes), plain byte j alone changes.
TEST(StreamFormat, NonceByteFlipChangesOnlyThatPlainByte) {
  test::TProgramCodec program;
  for (std::size_t n : {16u, 32u, 33u, 47u, 100u}) {
    const Bytes plain = test::RandomBytes(n, 9);
    const Bytes file = test::Encrypt(program.codec, plain);
    for (std::size_t j = 0; j < 8; ++j) {
      Bytes damaged = file;
      damaged[j] ^= 0x5A;
      const Bytes got = test::Decrypt(program.codec, damaged);
      ASSERT_EQ(got.size(), n);
      for (std::size_t i = 0; i < n; ++i)
        EXPECT_EQ(got[i], i == j ? plain[i] ^ 0x5A : plain[i]) << n << " nonce " << j << " byte " << i;
    }
  }
}

TEST(StreamFormat, WrongKeyOrDamageGivesWrongBytesOfTheRightLength) {
  test::TProgramCodec writer, other(u"Another-Key-16ch");
  for (std::size_t n : {5u, 16u, 40u, 1000u}) {
    const Bytes plain = test::RandomBytes(n, 11);
    Bytes file = test::Encrypt(writer.codec, plain);
    const Bytes wrong = test::Decrypt(other.codec, file);
    EXPECT_EQ(wrong.size(), n);
    EXPECT_NE(wrong, plain);
    file.back() ^= 1;
    const Bytes damaged = test::Decrypt(writer.codec, file);
    EXPECT_EQ(damaged.size(), n);
    EXPECT_NE(damaged, plain);
  }
}

TEST(StreamFormat, TwoEncryptionsDifferAndBothDecrypt) {
  test::TProgramCodec program;
  const Bytes plain = test::RandomBytes(100, 12);
  const Bytes a = test::Encrypt(program.codec, plain), b = test::Encrypt(program.codec, plain);
  EXPECT_NE(Bytes(a.begin(), a.begin() + 8), Bytes(b.begin(), b.begin() + 8));
  EXPECT_NE(Bytes(a.begin() + 8, a.end()), Bytes(b.begin() + 8, b.end()));
  EXPECT_EQ(test::Decrypt(program.codec, a), plain);
  EXPECT_EQ(test::Decrypt(program.codec, b), plain);
}

// CFB-8 as the main mode is not the program's, but it must at least round-trip.
TEST(StreamFormat, Cfb8AsMainModeRoundTrips) {
  TCryptographicLibrary library;
  TCodec codec;
  ConfigureProgramCodec(codec, library, test::kPassword);
  codec.SetChainModeId("native.CFB-8bit");
  for (std::size_t n : {3u, 16u, 37u, 300u}) {
    const Bytes plain = test::RandomBytes(n, 13);
    const Bytes file = test::Encrypt(codec, plain, {7});
    EXPECT_EQ(file.size(), n + 8);
    EXPECT_EQ(test::Decrypt(codec, file, {5}), plain);
  }
}

}  // namespace
}  // namespace oskadi::codec
