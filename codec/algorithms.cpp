/*
 * Implements the AES cipher object, which checks key sizes and builds keys and block codecs from
 * aes.h. Also implements the SHA-1 hash through OpenSSL's one-shot EVP_Digest.
 */
#include "codec/algorithms.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace oskadi::codec {

// --- AES ---

TAES::TAES(int KeyBits) : key_bits_(KeyBits) {
  if (KeyBits != 128 && KeyBits != 192 && KeyBits != 256) throw std::invalid_argument("AES key size");
}

std::string TAES::ProgId() const { return "native.AES-" + std::to_string(key_bits_); }
std::string TAES::DisplayName() const { return "AES-" + std::to_string(key_bits_); }

TAlgorithmicFeatureSet TAES::Features() const {
  return Feature(afStar) | Feature(afOpenSourceSoftware) | Feature(afDisplayNameOnKeySize);
}

std::unique_ptr<TSymetricKey> TAES::GenerateKey(std::span<const std::uint8_t> Seed) const {
  if (Seed.size() != SeedByteSize()) throw std::invalid_argument("AES key seed has the wrong size");
  return std::make_unique<TAESKey>(Seed);
}

std::unique_ptr<TBlockCodec> TAES::MakeBlockCodec(const TSymetricKey& Key) const {
  // The key must be an AES key of this object's size. A 16-byte key given to TAES(256) gives 128
  // bits, not 256, and is refused.
  const auto* aes = dynamic_cast<const TAESKey*>(&Key);
  if (!aes || aes->KeySizeInBytes() * 8 != static_cast<std::size_t>(key_bits_))
    throw std::invalid_argument("not a key of " + DisplayName());
  return std::make_unique<TAESBlockCodec>(*aes);
}

// --- SHA-1 ---

void TSHA1::Hash(std::span<const std::uint8_t> Data, std::uint8_t* Out) const {
  unsigned int len = 0;
  // The reported length must be SHA-1's 20 bytes, the size DigestSize promises for Out.
  if (EVP_Digest(Data.data(), Data.size(), Out, &len, EVP_sha1(), nullptr) != 1 || len != 20)
    throw std::runtime_error("SHA-1: EVP_Digest failed");
}

}  // namespace oskadi::codec
