/*
 * Declares the adapter that presents a block cipher with a chaining mode as a stream cipher. It is
 * registered under the id "native.StreamToBlock", which the codec's program set-up asks for. Both
 * algorithms are held by shared ownership and can be read back through the two accessors.
 */
#pragma once
#include <memory>

#include "codec/algorithms.h"

namespace oskadi::codec {

// Turns a block cipher plus a chaining mode into a stream transform. The
// registered instance is unbound; only Parameterize's copies can run.
class TStreamToBlock_Adapter : public TStreamCipher {
 public:
  // Leaves both algorithm pointers null, so an instance made this way fails RequireBound.
  TStreamToBlock_Adapter() = default;
  TStreamToBlock_Adapter(std::shared_ptr<TBlockCipher> BlockCipher, std::shared_ptr<TChainMode> ChainMode);
  std::string ProgId() const override { return "native.StreamToBlock"; }
  std::string DisplayName() const override { return "Block-to-Stream Adapter"; }
  TAlgorithmicFeatureSet Features() const override;
  std::unique_ptr<TStreamCipher> Parameterize(std::shared_ptr<TBlockCipher> BlockCipher,
                                              std::shared_ptr<TChainMode> ChainMode) const override;
  std::size_t SeedByteSize() const override;
  std::unique_ptr<TSymetricKey> GenerateKey(std::span<const std::uint8_t> Seed) const override;
  std::unique_ptr<IStreamEncryptor> Start_Encrypt(const TSymetricKey& Key, TStream& CipherText) const override;
  std::unique_ptr<IStreamDecryptor> Start_Decrypt(const TSymetricKey& Key, TStream& PlainText) const override;

  const std::shared_ptr<TBlockCipher>& BlockCipher() const { return FBlockCipher; }
  const std::shared_ptr<TChainMode>& ChainMode() const { return FChaining; }

 private:
  // Throws std::logic_error unless both the block cipher and the chaining mode are set.
  void RequireBound() const;
  std::shared_ptr<TBlockCipher> FBlockCipher;
  std::shared_ptr<TChainMode> FChaining;
};

}  // namespace oskadi::codec
