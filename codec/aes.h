#pragma once
// AES (FIPS-197) through OpenSSL's EVP: the key and the per-operation block codec.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "codec/secure.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace oskadi::codec {

class TStream;

// A symmetric key; Burn overwrites its bytes with zeros.
class TSymetricKey {
 public:
  virtual ~TSymetricKey() = default;
  virtual void SaveToStream(TStream& stream) const = 0;
  virtual void Burn() = 0;
};

// One block at a time, plus a bulk CBC path over many whole blocks that must
// give exactly the bytes of the block-by-block chaining.
class TBlockCodec {
 public:
  virtual ~TBlockCodec() = default;
  // Reads one block from Plaintext, writes one to Ciphertext; in-place is fine.
  virtual void Encrypt_Block(const std::uint8_t* Plaintext, std::uint8_t* Ciphertext) = 0;
  virtual void Decrypt_Block(std::uint8_t* Plaintext, const std::uint8_t* Ciphertext) = 0;
  // n whole blocks chained from cv; cv becomes the last ciphertext block.
  virtual void EncryptCBC(std::uint8_t* cv, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks);
  virtual void DecryptCBC(std::uint8_t* cv, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks);
};

// AES key of 128, 192 or 256 bits. OpenSSL expands the schedule inside each
// block codec's contexts (and clears it when they are freed); the key keeps
// the cipher key bytes only.
class TAESKey : public TSymetricKey {
 public:
  explicit TAESKey(std::span<const std::uint8_t> seed);  // 16, 24 or 32 bytes
  ~TAESKey() override;
  void SaveToStream(TStream& stream) const override;
  void Burn() override;
  std::size_t KeySizeInBytes() const { return size_; }
  const std::uint8_t* Bytes() const { return bytes_.data(); }

 private:
  TSecureBytes<32> bytes_;
  std::size_t size_;
};

class TAESBlockCodec : public TBlockCodec {
 public:
  explicit TAESBlockCodec(const TAESKey& key);
  ~TAESBlockCodec() override;
  TAESBlockCodec(const TAESBlockCodec&) = delete;
  TAESBlockCodec& operator=(const TAESBlockCodec&) = delete;

  void Encrypt_Block(const std::uint8_t* Plaintext, std::uint8_t* Ciphertext) override;
  void Decrypt_Block(std::uint8_t* Plaintext, const std::uint8_t* Ciphertext) override;
  void EncryptCBC(std::uint8_t* cv, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) override;
  void DecryptCBC(std::uint8_t* cv, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) override;

 private:
  struct TContextFree {
    void operator()(EVP_CIPHER_CTX* ctx) const;
  };
  using TContext = std::unique_ptr<EVP_CIPHER_CTX, TContextFree>;
  TContext ecb_enc_, ecb_dec_, cbc_enc_, cbc_dec_;
  // The chaining value each CBC context holds after its last call; while the
  // caller's value is the same, the context goes on without a new IV.
  TBlock enc_iv_, dec_iv_;
  bool enc_iv_valid_ = false, dec_iv_valid_ = false;
};

}  // namespace oskadi::codec
