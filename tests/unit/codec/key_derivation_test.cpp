#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "codec/key_derivation.h"
#include "codec_test_support.h"

namespace oskadi::codec {
namespace {

using test::Bytes;

Bytes Seed(std::u16string_view password) {
  Bytes seed(32);
  DeriveSeed(password, TEncoding::Windows1252, seed);
  return seed;
}

Bytes Sha1Spread(std::string_view bytes) {
  std::uint8_t d[20];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  Bytes seed(d, d + 20);
  seed.insert(seed.end(), d, d + 12);
  return seed;
}

TEST(KeyDerivation, SixteenCodeUnitsAreTheKeyAsUtf16Le) {
  const std::u16string ascii = u"Abcdefghijklmnop";
  const Bytes seed = Seed(ascii);
  EXPECT_EQ(seed, test::Utf16LeKey(ascii));
  for (std::size_t i = 1; i < 32; i += 2) EXPECT_EQ(seed[i], 0) << i;
  EXPECT_NE(Seed(u"abcdefghijklmnop"), seed);  // letter case matters
  const std::u16string wide = u"\u20AC\u0416bcdefghijklmno";
  EXPECT_EQ(Seed(wide), test::Utf16LeKey(wide));
  // One character beyond the BMP is two code units: 15 characters, 16 units.
  const std::u16string astral = u"\U0001F600bcdefghijklmno";
  ASSERT_EQ(astral.size(), 16u);
  EXPECT_EQ(Seed(astral), test::Utf16LeKey(astral));
}

TEST(KeyDerivation, OtherLengthsHashTheCodePage1252Bytes) {
  struct Case {
    std::u16string password;
    std::string bytes;  // its code page 1252 form
  };
  const Case cases[] = {
      {u"Abcdefghijklmno", "Abcdefghijklmno"},                 // 15
      {u"Abcdefghijklmnopq", "Abcdefghijklmnopq"},             // 17
      {u"x", "x"},                                             // 1
      {u"\u20AC\u00E9\u0081\u017D", "\x80\xE9\x81\x8E"},       // upper half, incl. an undefined byte
      {u"\u0100\U0001F600z", "??z"},                           // not representable; a pair is one '?'
      {u"\xD800z", "?z"},                                      // lone surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bytes));
    EXPECT_EQ(EncodeWindows1252(c.password), c.bytes);
    const Bytes seed = Seed(c.password);
    EXPECT_EQ(seed, Sha1Spread(c.bytes));
    EXPECT_TRUE(std::equal(seed.begin() + 20, seed.end(), seed.begin()));
  }
  // Texts the code page turns into the same bytes give the same key.
  EXPECT_EQ(Seed(u"\u0100bc"), Seed(u"\u0106bc"));
}

TEST(KeyDerivation, EmptyPasswordMakesNoKey) {
  Bytes seed(32);
  EXPECT_THROW(DeriveSeed(u"", TEncoding::Windows1252, seed), std::invalid_argument);
}

// The whole path: the codec's key is the one derived above, checked by
// encrypting one block and comparing with AES under the expected key.
TEST(KeyDerivation, CodecEncryptsWithTheDerivedKey) {
  for (const std::u16string& password : {std::u16string(u"Abcdefghijklmnop"), std::u16string(u"Abcdefghijklmno")}) {
    test::TProgramCodec program(password);
    const Bytes plain = test::RandomBytes(16);
    const Bytes out = test::Encrypt(program.codec, plain);
    const Bytes key = password.size() == 16 ? test::Utf16LeKey(password) : Sha1Spread("Abcdefghijklmno");
    EXPECT_EQ(out, test::ReferenceEncrypt(key, out.data(), plain));
  }
}

}  // namespace
}  // namespace oskadi::codec
