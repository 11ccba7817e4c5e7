#pragma once
// The engine behind TCodec: holds the algorithms, the key, and the one
// operation in progress.
#include <cstdint>
#include <memory>
#include <string_view>

#include "codec/algorithms.h"
#include "codec/codec.h"

namespace oskadi::codec {

class TSimpleCodec {
 public:
  TSimpleCodec();
  ~TSimpleCodec();
  TSimpleCodec(const TSimpleCodec&) = delete;
  TSimpleCodec& operator=(const TSimpleCodec&) = delete;

  TCodecMode Mode() const { return FMode; }

  // A change of algorithm while idle destroys the key: it belonged to the old set.
  void SetStreamCipher(std::shared_ptr<TStreamCipher> value);
  void SetBlockCipher(std::shared_ptr<TBlockCipher> value);
  void SetChainMode(std::shared_ptr<TChainMode> value);
  const std::shared_ptr<TStreamCipher>& StreamCipher() const { return FStreamCipher; }
  const std::shared_ptr<TBlockCipher>& BlockCipher() const { return FBlockCipher; }
  const std::shared_ptr<TChainMode>& ChainMode() const { return FChainMode; }

  // Derives the key from a non-empty password; needs a stream cipher.
  void Init(std::u16string_view Password, TEncoding Encoding);
  // Zeroes and drops the key; the engine is then uninitialised.
  void Burn();
  const TSymetricKey* Key() const { return FKey.get(); }

  void Begin_EncryptMemory(TStream& CipherText);
  void EncryptMemory(const void* Plaintext, std::int32_t PlaintextLen);
  void End_EncryptMemory();
  void Begin_DecryptMemory(TStream& Plaintext);
  void DecryptMemory(const void* CipherText, std::int32_t CiphertextLen);
  void End_DecryptMemory();

  // Gives up an operation in progress: its buffers are zeroed, the engine is
  // idle again with its key. Nothing happens when no operation runs.
  void Abandon() noexcept;

  std::int64_t XtextCount() const { return FXtextCount; }

 private:
  static constexpr std::int32_t kPiece = 1024;
  bool AlgorithmsSet() const;
  void AlgorithmChanged();
  void Bind();

  TCodecMode FMode = TCodecMode::cmUnitialized;
  std::shared_ptr<TStreamCipher> FStreamCipher;
  std::shared_ptr<TBlockCipher> FBlockCipher;
  std::shared_ptr<TChainMode> FChainMode;
  std::unique_ptr<TStreamCipher> FParametrizedStreamCipher;
  std::unique_ptr<TSymetricKey> FKey;
  std::unique_ptr<IStreamEncryptor> FEnc;
  std::unique_ptr<IStreamDecryptor> FDec;
  std::int64_t FXtextCount = 0;
};

}  // namespace oskadi::codec
