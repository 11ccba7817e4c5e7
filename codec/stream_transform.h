#pragma once
// The stream format: an 8-byte nonce, then a body as long as the plaintext.
// CBC over whole blocks from IV = nonce || 0^8; under 16 bytes CFB-8; a
// partial last block is stolen into the last whole block, both chained from
// the same value. The newest whole block is always held back until the 16
// bytes after it are complete, so the tail can be treated at the end.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "codec/algorithms.h"
#include "codec/links.h"
#include "codec/random_stream.h"
#include "codec/secure.h"

namespace oskadi::codec {

class TEncryptorDecryptor {
 public:
  virtual ~TEncryptorDecryptor();
  // Zeroes every buffer and drops the link; the object is then spent.
  virtual void Reset();

  std::uint64_t DataCount() const { return FDataCount; }

 protected:
  TEncryptorDecryptor(const TBlockCipher& BlockCipher, std::shared_ptr<TChainMode> ChainMode,
                      const TSymetricKey& Key, TStream& Emission, bool Encrypting);

  void TakeBody(const std::uint8_t* p, std::size_t n);
  void EndBody();

  std::size_t FBlockLen;
  std::unique_ptr<TBlockCodec> FCodec;
  const TSymetricKey* FKey;
  std::shared_ptr<TChainMode> FChainMode;
  TBlock FIV;
  std::size_t FIVSeedLen = 8;
  TBlock FBuffer;
  std::size_t FLenBuffer = 0;
  TBlock F2ndBuffer;
  bool Fis2ndBufferFull = false;
  TBlock FEmitBuffer;
  std::unique_ptr<TBlockChainLink> FChainState;
  std::uint64_t FDataCount = 0;
  bool FisShortMessage = true;
  bool Fis8bitMode = false;
  bool FisEncrypting;
  TStream* FEmissionStream;

 private:
  static constexpr std::size_t kBulkBlocks = 64;
  void MakeLink(const TChainMode& mode);
  void Emit(const std::uint8_t* Source, std::size_t Length = kBlockLen);
  std::size_t EmitBulk(const std::uint8_t* p, std::size_t n);
  TSecureBytes<kBulkBlocks * kBlockLen> FBulk;
};

class TNoncibleEncryptor : public TEncryptorDecryptor, public IStreamEncryptor {
 public:
  TNoncibleEncryptor(const TBlockCipher& BlockCipher, std::shared_ptr<TChainMode> ChainMode,
                     const TSymetricKey& Key, TStream& CipherText, TRandomStream& Nonces = TRandomStream::Inst());
  void Encrypt(const std::uint8_t* Plaintext, std::size_t Len) override;
  void End_Encrypt() override;
  void Reset() override;

 private:
  TRandomStream* FNonces;
  TSecureBytes<8> FNonce;
};

class TNoncibleDecryptor : public TEncryptorDecryptor, public IStreamDecryptor {
 public:
  TNoncibleDecryptor(const TBlockCipher& BlockCipher, std::shared_ptr<TChainMode> ChainMode,
                     const TSymetricKey& Key, TStream& PlainText);
  void Decrypt(const std::uint8_t* Ciphertext, std::size_t Len) override;
  void End_Decrypt() override;
  void Reset() override;

 private:
  std::size_t FIVLen = 0;
};

}  // namespace oskadi::codec
