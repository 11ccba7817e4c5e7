/*
 * Declares the algorithm hierarchy, in which every algorithm gives an id, a display name and a
 * feature bitmask. A block cipher turns a seed into a key and a key into a block codec. A chaining
 * mode combines a key, an IV and a codec into a chain link for one direction. A stream cipher is
 * first parameterized with a block cipher and a mode. It then starts an encryptor or a decryptor
 * that writes into a TStream.
 */
#pragma once
// The algorithm objects the registry holds: block ciphers, chaining modes,
// hashes and the stream adapter that combines a block cipher with a mode.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "codec/aes.h"

namespace oskadi::codec {

class TStream;
class TBlockChainLink;

// The values are bit positions with gaps between them, not a sequence; the highest, 13, still fits
// the 16-bit set.
enum TAlgorithmicFeature : std::uint8_t {
  afStar = 0,
  afNotImplementedYet = 2,
  afOpenSourceSoftware = 7,
  afBlockAdapter = 11,
  afDisplayNameOnKeySize = 12,
  afDoesNotNeedSalt = 13,
};
using TAlgorithmicFeatureSet = std::uint16_t;  // value i is bit i
// For example, Feature(afDisplayNameOnKeySize) is 1 << 12 = 4096, and TSHA1's afStar |
// afOpenSourceSoftware is 1 + 128 = 129.
constexpr TAlgorithmicFeatureSet Feature(TAlgorithmicFeature f) { return TAlgorithmicFeatureSet(1u << f); }

enum TChainingFeature : std::uint8_t { cfNoNounce = 0, cfKeyStream = 1, cfAutoXOR = 2, cf8bit = 3 };
using TChainingFeatureSet = std::uint8_t;
// This overload is picked by the enum type and shifts into 8 bits. TCFB_8Bit's cfKeyStream |
// cf8bit is 2 + 8 = 10, while TCBC reports 0.
constexpr TChainingFeatureSet Feature(TChainingFeature f) { return TChainingFeatureSet(1u << f); }

class TCryptoAlgorithm {
 public:
  virtual ~TCryptoAlgorithm() = default;
  virtual std::string ProgId() const = 0;
  virtual std::string DisplayName() const = 0;
  virtual TAlgorithmicFeatureSet Features() const = 0;
};

class TBlockCipher : public TCryptoAlgorithm {
 public:
  // Units differ between these members: KeySize and BlockSize are in bits, SeedByteSize in bytes.
  // A 256-bit TAES therefore needs a 32-byte seed.
  virtual std::size_t KeySize() const = 0;    // bits
  virtual std::size_t BlockSize() const = 0;  // bits
  virtual std::size_t SeedByteSize() const = 0;
  // TAES accepts only a seed of exactly SeedByteSize bytes.
  virtual std::unique_ptr<TSymetricKey> GenerateKey(std::span<const std::uint8_t> Seed) const = 0;
  // TAES refuses a key that is not a TAESKey of its own size.
  virtual std::unique_ptr<TBlockCodec> MakeBlockCodec(const TSymetricKey& Key) const = 0;
};

// AES with a key of KeyBits bits; the id follows "native.AES-%d".
class TAES : public TBlockCipher {
 public:
  explicit TAES(int KeyBits);
  std::string ProgId() const override;
  std::string DisplayName() const override;
  TAlgorithmicFeatureSet Features() const override;
  std::size_t KeySize() const override { return key_bits_; }
  std::size_t BlockSize() const override { return 128; }
  std::size_t SeedByteSize() const override { return key_bits_ / 8; }
  std::unique_ptr<TSymetricKey> GenerateKey(std::span<const std::uint8_t> Seed) const override;
  std::unique_ptr<TBlockCodec> MakeBlockCodec(const TSymetricKey& Key) const override;

 private:
  // Only 128, 192 or 256, as the constructor checks; KeySize and SeedByteSize both derive from it.
  int key_bits_;
};

class THashAlgorithm : public TCryptoAlgorithm {
 public:
  virtual std::size_t DigestSize() const = 0;  // bytes
  // Out receives DigestSize() bytes.
  virtual void Hash(std::span<const std::uint8_t> Data, std::uint8_t* Out) const = 0;
};

class TSHA1 : public THashAlgorithm {
 public:
  std::string ProgId() const override { return "native.hash.SHA-1"; }
  std::string DisplayName() const override { return "SHA-1"; }
  TAlgorithmicFeatureSet Features() const override { return Feature(afStar) | Feature(afOpenSourceSoftware); }
  std::size_t DigestSize() const override { return 20; }
  void Hash(std::span<const std::uint8_t> Data, std::uint8_t* Out) const override;
};

class TChainMode : public TCryptoAlgorithm {
 public:
  // CBC sets no chaining features, while CFB 8-bit sets cfKeyStream and cf8bit.
  virtual TChainingFeatureSet ChainingFeatures() const = 0;
  // IV is one block; the link keeps its own copy.
  virtual std::unique_ptr<TBlockChainLink> Chain_EncryptBlock(const TSymetricKey& Key, const std::uint8_t* IV,
                                                              TBlockCodec& Codec) const = 0;
  // The decrypting counterpart takes the same key, one-block IV and codec as Chain_EncryptBlock.
  virtual std::unique_ptr<TBlockChainLink> Chain_DecryptBlock(const TSymetricKey& Key, const std::uint8_t* IV,
                                                              TBlockCodec& Codec) const = 0;
};

class TCBC : public TChainMode {
 public:
  std::string ProgId() const override { return "native.CBC"; }
  std::string DisplayName() const override { return "CBC"; }
  TAlgorithmicFeatureSet Features() const override { return Feature(afStar) | Feature(afOpenSourceSoftware); }
  TChainingFeatureSet ChainingFeatures() const override { return 0; }
  std::unique_ptr<TBlockChainLink> Chain_EncryptBlock(const TSymetricKey& Key, const std::uint8_t* IV,
                                                      TBlockCodec& Codec) const override;
  std::unique_ptr<TBlockChainLink> Chain_DecryptBlock(const TSymetricKey& Key, const std::uint8_t* IV,
                                                      TBlockCodec& Codec) const override;
};

class TCFB_8Bit : public TChainMode {
 public:
  std::string ProgId() const override { return "native.CFB-8bit"; }
  std::string DisplayName() const override { return "CFB 8-bit"; }
  TAlgorithmicFeatureSet Features() const override { return Feature(afStar) | Feature(afOpenSourceSoftware); }
  TChainingFeatureSet ChainingFeatures() const override { return Feature(cfKeyStream) | Feature(cf8bit); }
  std::unique_ptr<TBlockChainLink> Chain_EncryptBlock(const TSymetricKey& Key, const std::uint8_t* IV,
                                                      TBlockCodec& Codec) const override;
  std::unique_ptr<TBlockChainLink> Chain_DecryptBlock(const TSymetricKey& Key, const std::uint8_t* IV,
                                                      TBlockCodec& Codec) const override;
};

// One encryption or decryption in progress; each data call consumes all it is given.
class IStreamEncryptor {
 public:
  virtual ~IStreamEncryptor() = default;
  virtual void Encrypt(const std::uint8_t* Plaintext, std::size_t Len) = 0;
  virtual void End_Encrypt() = 0;
  virtual void Reset() = 0;
};

class IStreamDecryptor {
 public:
  virtual ~IStreamDecryptor() = default;
  virtual void Decrypt(const std::uint8_t* Ciphertext, std::size_t Len) = 0;
  virtual void End_Decrypt() = 0;
  virtual void Reset() = 0;
};

class TStreamCipher : public TCryptoAlgorithm {
 public:
  // A new instance bound to this block cipher and chaining mode.
  virtual std::unique_ptr<TStreamCipher> Parameterize(std::shared_ptr<TBlockCipher> BlockCipher,
                                                      std::shared_ptr<TChainMode> ChainMode) const = 0;
  virtual std::size_t SeedByteSize() const = 0;
  virtual std::unique_ptr<TSymetricKey> GenerateKey(std::span<const std::uint8_t> Seed) const = 0;
  // The output goes into the stream passed here by reference; Start_Decrypt likewise writes into
  // its PlainText stream.
  virtual std::unique_ptr<IStreamEncryptor> Start_Encrypt(const TSymetricKey& Key, TStream& CipherText) const = 0;
  virtual std::unique_ptr<IStreamDecryptor> Start_Decrypt(const TSymetricKey& Key, TStream& PlainText) const = 0;
};

}  // namespace oskadi::codec
