/*
 * Adapts a block cipher and a chaining mode to the stream-cipher interface by handing both to
 * nonce-prefixed encryptor and decryptor objects. An adapter made by the default constructor holds
 * neither. It can still report its features and a seed size of zero, and it can make bound copies
 * through Parameterize. Generating a key or starting a transform throws std::logic_error until
 * both pointers are set.
 */
#include "codec/block_adapter.h"

#include <stdexcept>

#include "codec/stream_transform.h"

namespace oskadi::codec {

TStreamToBlock_Adapter::TStreamToBlock_Adapter(std::shared_ptr<TBlockCipher> BlockCipher,
                                               std::shared_ptr<TChainMode> ChainMode)
    : FBlockCipher(std::move(BlockCipher)), FChaining(std::move(ChainMode)) {}

TAlgorithmicFeatureSet TStreamToBlock_Adapter::Features() const {
  return Feature(afStar) | Feature(afOpenSourceSoftware) | Feature(afBlockAdapter) | Feature(afDoesNotNeedSalt);
}

std::unique_ptr<TStreamCipher> TStreamToBlock_Adapter::Parameterize(std::shared_ptr<TBlockCipher> BlockCipher,
                                                                    std::shared_ptr<TChainMode> ChainMode) const {
  // A fresh adapter is returned and this one is left as it is, so the one registered instance can
  // be parameterized any number of times.
  return std::make_unique<TStreamToBlock_Adapter>(std::move(BlockCipher), std::move(ChainMode));
}

void TStreamToBlock_Adapter::RequireBound() const {
  if (!FBlockCipher || !FChaining) throw std::logic_error("stream adapter used without a block cipher and chaining mode");
}

// Zero when no block cipher is bound, rather than throwing as the other calls do.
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
