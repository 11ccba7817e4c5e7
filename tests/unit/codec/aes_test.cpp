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
  aes.Decrypt_Block(back.data(), out.data());
  EXPECT_EQ(back, plain);
  aes.Encrypt_Block(out.data(), out.data());  // in place is allowed
  EXPECT_EQ(out, test::AesBlock(key, cipher.data()));
}

TEST(Aes, KeyTakesOnlyAesSizesAndBurnsToZeros) {
  EXPECT_THROW(TAESKey(Bytes(31)), std::invalid_argument);
  EXPECT_THROW(TAESKey(Bytes(0)), std::invalid_argument);
  TAESKey key(test::RandomBytes(32));
  key.Burn();
  test::TBytesStream saved;
  key.SaveToStream(saved);
  EXPECT_EQ(saved.bytes, Bytes(32, 0));
}

// The bulk CBC path must give the bytes (and the chaining value) of one
// block at a time, in both directions and in place.
TEST(Aes, BulkCbcEqualsBlockByBlock) {
  TAESKey key(test::RandomBytes(32, 7));
  TAESBlockCodec aes(key);
  const Bytes iv = test::RandomBytes(16, 8);
  for (std::size_t blocks : {1u, 2u, 3u, 63u, 64u, 65u, 200u}) {
    SCOPED_TRACE(blocks);
    const Bytes plain = test::RandomBytes(16 * blocks, static_cast<unsigned>(blocks));
    TCBCLink single(key, iv.data(), aes), bulk(key, iv.data(), aes);
    Bytes one(plain.size()), many = plain;
    for (std::size_t b = 0; b < blocks; ++b) single.Encrypt_Block(&plain[16 * b], &one[16 * b]);
    bulk.Encrypt_Blocks(many.data(), many.data(), blocks);
    EXPECT_EQ(many, one);
    EXPECT_EQ(0, std::memcmp(single.ChainValue().data(), bulk.ChainValue().data(), 16));

    TCBCLink dsingle(key, iv.data(), aes), dbulk(key, iv.data(), aes);
    Bytes done(plain.size()), dmany = one;
    for (std::size_t b = 0; b < blocks; ++b) dsingle.Decrypt_Block(&done[16 * b], &one[16 * b]);
    dbulk.Decrypt_Blocks(dmany.data(), dmany.data(), blocks);
    EXPECT_EQ(done, plain);
    EXPECT_EQ(dmany, plain);
    EXPECT_EQ(0, std::memcmp(dsingle.ChainValue().data(), dbulk.ChainValue().data(), 16));
  }
}

TEST(RandomStream, EachNonceIsOneStepOfTheSequenceLeastSignificantByteFirst) {
  const std::uint64_t seed = 0x0123456789ABCDEFULL;
  TRandomStream r(seed);
  std::uint64_t expected = seed;
  for (int step = 0; step < 3; ++step) {
    expected = expected * TRandomStream::Factor + 1;
    std::uint8_t got[8];
    ASSERT_EQ(r.Read(got, 8), 8);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i], static_cast<std::uint8_t>(expected >> (8 * i))) << step << "/" << i;
  }
  std::uint8_t none = 0xAA;
  EXPECT_EQ(r.Read(&none, 0), 0);
  EXPECT_EQ(r.Read(&none, -5), 0);
  EXPECT_EQ(none, 0xAA);
}

}  // namespace
}  // namespace oskadi::codec
