#include "codec/algorithms.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "codec/stream_transform.h"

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
  const auto* aes = dynamic_cast<const TAESKey*>(&Key);
  if (!aes || aes->KeySizeInBytes() * 8 != static_cast<std::size_t>(key_bits_))
    throw std::invalid_argument("not a key of " + DisplayName());
  return std::make_unique<TAESBlockCodec>(*aes);
}

// --- SHA-1 ---

void TSHA1::Hash(std::span<const std::uint8_t> Data, std::uint8_t* Out) const {
  unsigned int len = 0;
  if (EVP_Digest(Data.data(), Data.size(), Out, &len, EVP_sha1(), nullptr) != 1 || len != 20)
    throw std::runtime_error("SHA-1: EVP_Digest failed");
}

// --- the stream adapter ---

TStreamToBlock_Adapter::TStreamToBlock_Adapter(std::shared_ptr<TBlockCipher> BlockCipher,
                                               std::shared_ptr<TChainMode> ChainMode)
    : FBlockCipher(std::move(BlockCipher)), FChaining(std::move(ChainMode)) {}

TAlgorithmicFeatureSet TStreamToBlock_Adapter::Features() const {
  return Feature(afStar) | Feature(afOpenSourceSoftware) | Feature(afBlockAdapter) | Feature(afDoesNotNeedSalt);
}

std::unique_ptr<TStreamCipher> TStreamToBlock_Adapter::Parameterize(std::shared_ptr<TBlockCipher> BlockCipher,
                                                                    std::shared_ptr<TChainMode> ChainMode) const {
  return std::make_unique<TStreamToBlock_Adapter>(std::move(BlockCipher), std::move(ChainMode));
}

void TStreamToBlock_Adapter::RequireBound() const {
  if (!FBlockCipher || !FChaining) throw std::logic_error("stream adapter used without a block cipher and chaining mode");
}

std::size_t TStreamToBlock_Adapter::SeedByteSize() const { return FBlockCipher ? FBlockCipher->SeedByteSize() : 0; }

std::unique_ptr<TSymetricKey> TStreamToBlock_Adapter::GenerateKey(std::span<const std::uint8_t> Seed) const {
  if (!FBlockCipher) throw std::logic_error("stream adapter used without a block cipher");
  return FBlockCipher->GenerateKey(Seed);
}

std::unique_ptr<IStreamEncryptor> TStreamToBlock_Adapter::Start_Encrypt(const TSymetricKey& Key,
                                                                        TStream& CipherText) const {
  RequireBound();
  return std::make_unique<TNoncibleEncryptor>(*FBlockCipher, FChaining, Key, CipherText);
}

std::unique_ptr<IStreamDecryptor> TStreamToBlock_Adapter::Start_Decrypt(const TSymetricKey& Key,
                                                                        TStream& PlainText) const {
  RequireBound();
  return std::make_unique<TNoncibleDecryptor>(*FBlockCipher, FChaining, Key, PlainText);
}

}  // namespace oskadi::codec
