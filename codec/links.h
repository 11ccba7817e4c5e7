/*
 * Declares the chaining-link hierarchy: a base that holds the key and the block codec by pointer
 * plus the running chain value, with CBC and CFB-8 subclasses. The base supplies a per-block bulk
 * fallback and 8-bit steps that throw, so each subclass overrides only what its mode supports.
 * Clone copies the current chain value, and Burn wipes the secret blocks.
 */
#pragma once
// Chaining links: the running state of one chaining mode in one operation.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "codec/aes.h"
#include "codec/secure.h"

namespace oskadi::codec {

class TBlockChainLink {
 public:
  // Copies one block from IV; the key and the codec are kept as pointers and are not owned.
  TBlockChainLink(const TSymetricKey& Key, const std::uint8_t* IV, TBlockCodec& Cipher);
  virtual ~TBlockChainLink();

  virtual void Burn();
  virtual void Reset(const std::uint8_t* IV);
  virtual std::unique_ptr<TBlockChainLink> Clone() const = 0;
  virtual void Encrypt_Block(const std::uint8_t* Plaintext, std::uint8_t* Ciphertext) = 0;
  virtual void Decrypt_Block(std::uint8_t* Plaintext, const std::uint8_t* Ciphertext) = 0;
  virtual void Encrypt_8bit(std::uint8_t Plaintext, std::uint8_t& Ciphertext);
  virtual void Decrypt_8bit(std::uint8_t& Plaintext, std::uint8_t Ciphertext);
  // Many whole blocks at once; the same bytes as one Encrypt_Block per block.
  virtual void Encrypt_Blocks(const std::uint8_t* Plaintext, std::uint8_t* Ciphertext, std::size_t Blocks);
  virtual void Decrypt_Blocks(std::uint8_t* Plaintext, const std::uint8_t* Ciphertext, std::size_t Blocks);

  // The current chain value; after CBC encryption it equals the last ciphertext block.
  const TBlock& ChainValue() const { return FCV; }

 protected:
  // Not owned, so the key must outlive the link.
  const TSymetricKey* FKey;
  TBlock FCV;
  TBlockCodec* FCipher;
};

class TCBCLink : public TBlockChainLink {
 public:
  using TBlockChainLink::TBlockChainLink;
  void Burn() override;
  std::unique_ptr<TBlockChainLink> Clone() const override;
  void Encrypt_Block(const std::uint8_t* Plaintext, std::uint8_t* Ciphertext) override;
  void Decrypt_Block(std::uint8_t* Plaintext, const std::uint8_t* Ciphertext) override;
  void Encrypt_Blocks(const std::uint8_t* Plaintext, std::uint8_t* Ciphertext, std::size_t Blocks) override;
  void Decrypt_Blocks(std::uint8_t* Plaintext, const std::uint8_t* Ciphertext, std::size_t Blocks) override;

 private:
  // Holds a copy of the ciphertext block being decrypted.
  TBlock FNextCV;
};

// CFB with 8-bit segments; only the cipher's encryption direction is used.
class TCFB_8BitLink : public TBlockChainLink {
 public:
  using TBlockChainLink::TBlockChainLink;
  void Burn() override;
  std::unique_ptr<TBlockChainLink> Clone() const override;
  void Encrypt_Block(const std::uint8_t* Plaintext, std::uint8_t* Ciphertext) override;
  void Decrypt_Block(std::uint8_t* Plaintext, const std::uint8_t* Ciphertext) override;
  void Encrypt_8bit(std::uint8_t Plaintext, std::uint8_t& Ciphertext) override;
  void Decrypt_8bit(std::uint8_t& Plaintext, std::uint8_t Ciphertext) override;

 private:
  // The number of chain-value bytes that move left in each 8-bit step.
  static constexpr std::size_t FBlockSize_Minus1 = kBlockLen - 1;
  // Scratch for the encrypted chain value, whose first byte is the keystream byte.
  TBlock FTemp;
};

}  // namespace oskadi::codec
