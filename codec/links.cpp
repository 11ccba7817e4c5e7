/*
 * Implements the chaining links that carry one operation's chain value between calls, and the CBC
 * and CFB-8 modes that create them. Each link keeps pointers to the key and the block codec it was
 * built with, and copies the IV into its chain value at construction and on Reset. CBC hands runs
 * of whole blocks to the codec's own CBC routines, which advance the chain value in place. CFB-8
 * uses only block encryption and shifts one ciphertext byte into the chain value for each byte it
 * processes.
 */
#include "codec/links.h"

#include <stdexcept>

#include "codec/algorithms.h"

namespace oskadi::codec {

TBlockChainLink::TBlockChainLink(const TSymetricKey& Key, const std::uint8_t* IV, TBlockCodec& Cipher)
    : FKey(&Key), FCipher(&Cipher) {
  std::memcpy(FCV.data(), IV, kBlockLen);
}

// The chain value is burned on destruction as well as on an explicit Burn.
TBlockChainLink::~TBlockChainLink() { FCV.Burn(); }

void TBlockChainLink::Burn() { FCV.Burn(); }

void TBlockChainLink::Reset(const std::uint8_t* IV) { std::memcpy(FCV.data(), IV, kBlockLen); }

void TBlockChainLink::Encrypt_8bit(std::uint8_t, std::uint8_t&) {
  // Only CFB-8 overrides the 8-bit steps, so calling them on a CBC link throws.
  throw std::logic_error("this chaining mode has no 8-bit operation");
}

void TBlockChainLink::Decrypt_8bit(std::uint8_t&, std::uint8_t) {
  throw std::logic_error("this chaining mode has no 8-bit operation");
}

void TBlockChainLink::Encrypt_Blocks(const std::uint8_t* Plaintext, std::uint8_t* Ciphertext, std::size_t Blocks) {
  // Fallback for modes without a bulk routine: one Encrypt_Block per block, each advancing the
  // chain value.
  for (std::size_t b = 0; b < Blocks; ++b) Encrypt_Block(Plaintext + b * kBlockLen, Ciphertext + b * kBlockLen);
}

void TBlockChainLink::Decrypt_Blocks(std::uint8_t* Plaintext, const std::uint8_t* Ciphertext, std::size_t Blocks) {
  for (std::size_t b = 0; b < Blocks; ++b) Decrypt_Block(Plaintext + b * kBlockLen, Ciphertext + b * kBlockLen);
}

// --- CBC ---

void TCBCLink::Burn() {
  TBlockChainLink::Burn();
  FNextCV.Burn();
}

std::unique_ptr<TBlockChainLink> TCBCLink::Clone() const {
  auto copy = std::make_unique<TCBCLink>(*FKey, FCV.data(), *FCipher);
  copy->FNextCV = FNextCV;
  return copy;
}

// C = AES(FCV xor P), FCV = C: one block of the codec's CBC, which keeps its
// context running between single blocks and bulk calls alike.
void TCBCLink::Encrypt_Block(const std::uint8_t* Plaintext, std::uint8_t* Ciphertext) {
  FCipher->EncryptCBC(FCV.data(), Plaintext, Ciphertext, 1);
}

// P = AES^-1(C) xor FCV, FCV = C.
void TCBCLink::Decrypt_Block(std::uint8_t* Plaintext, const std::uint8_t* Ciphertext) {
  // The cipher reads its input from this copy, so if Plaintext shares storage with Ciphertext,
  // writing the result cannot alter the block being decrypted.
  std::memcpy(FNextCV.data(), Ciphertext, kBlockLen);
  FCipher->DecryptCBC(FCV.data(), FNextCV.data(), Plaintext, 1);
}

void TCBCLink::Encrypt_Blocks(const std::uint8_t* Plaintext, std::uint8_t* Ciphertext, std::size_t Blocks) {
  FCipher->EncryptCBC(FCV.data(), Plaintext, Ciphertext, Blocks);
}

void TCBCLink::Decrypt_Blocks(std::uint8_t* Plaintext, const std::uint8_t* Ciphertext, std::size_t Blocks) {
  FCipher->DecryptCBC(FCV.data(), Ciphertext, Plaintext, Blocks);
}

// --- CFB-8 ---

void TCFB_8BitLink::Burn() {
  TBlockChainLink::Burn();
  FTemp.Burn();
}

std::unique_ptr<TBlockChainLink> TCFB_8BitLink::Clone() const {
  // FTemp is not copied, because it is overwritten at the start of every 8-bit step.
  return std::make_unique<TCFB_8BitLink>(*FKey, FCV.data(), *FCipher);
}

void TCFB_8BitLink::Encrypt_8bit(std::uint8_t Plaintext, std::uint8_t& Ciphertext) {
  // The keystream byte is the first byte of the encrypted chain value. The chain value then shifts
  // left one byte and takes the ciphertext byte at its end, so [c0, c1, ..., last] becomes [c1,
  // ..., last, C].
  FCipher->Encrypt_Block(FCV.data(), FTemp.data());
  Ciphertext = FTemp[0] ^ Plaintext;
  std::memmove(FCV.data(), FCV.data() + 1, FBlockSize_Minus1);
  FCV[FBlockSize_Minus1] = Ciphertext;
}

void TCFB_8BitLink::Decrypt_8bit(std::uint8_t& Plaintext, std::uint8_t Ciphertext) {
  // Decryption also encrypts the chain value and feeds back the received ciphertext byte, so both
  // directions advance the register the same way.
  FCipher->Encrypt_Block(FCV.data(), FTemp.data());
  Plaintext = FTemp[0] ^ Ciphertext;
  std::memmove(FCV.data(), FCV.data() + 1, FBlockSize_Minus1);
  FCV[FBlockSize_Minus1] = Ciphertext;
}

// A whole block in CFB-8 is sixteen 8-bit steps; used only when CFB-8 is
// chosen as the main chaining mode.
void TCFB_8BitLink::Encrypt_Block(const std::uint8_t* Plaintext, std::uint8_t* Ciphertext) {
  for (std::size_t i = 0; i < kBlockLen; ++i) Encrypt_8bit(Plaintext[i], Ciphertext[i]);
}

void TCFB_8BitLink::Decrypt_Block(std::uint8_t* Plaintext, const std::uint8_t* Ciphertext) {
  for (std::size_t i = 0; i < kBlockLen; ++i) Decrypt_8bit(Plaintext[i], Ciphertext[i]);
}

// --- the modes that make the links ---

std::unique_ptr<TBlockChainLink> TCBC::Chain_EncryptBlock(const TSymetricKey& Key, const std::uint8_t* IV,
                                                          TBlockCodec& Codec) const {
  // Encryption and decryption get the same link type; the direction depends on which link method
  // the caller uses.
  return std::make_unique<TCBCLink>(Key, IV, Codec);
}

std::unique_ptr<TBlockChainLink> TCBC::Chain_DecryptBlock(const TSymetricKey& Key, const std::uint8_t* IV,
                                                          TBlockCodec& Codec) const {
  return std::make_unique<TCBCLink>(Key, IV, Codec);
}

std::unique_ptr<TBlockChainLink> TCFB_8Bit::Chain_EncryptBlock(const TSymetricKey& Key, const std::uint8_t* IV,
                                                               TBlockCodec& Codec) const {
  return std::make_unique<TCFB_8BitLink>(Key, IV, Codec);
}

std::unique_ptr<TBlockChainLink> TCFB_8Bit::Chain_DecryptBlock(const TSymetricKey& Key, const std::uint8_t* IV,
                                                               TBlockCodec& Codec) const {
  return std::make_unique<TCFB_8BitLink>(Key, IV, Codec);
}

}  // namespace oskadi::codec
