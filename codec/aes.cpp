/*
 * Carries out AES through OpenSSL's EVP interface. A TAESBlockCodec makes four contexts from one
 * key: ECB for single blocks and CBC for bulk runs, all with padding off. The base TBlockCodec CBC
 * methods chain one block at a time through Encrypt_Block and Decrypt_Block. The AES overrides
 * instead hand the whole run to a CBC context, reloading its IV only when the caller's chaining
 * value differs from the one the context was left with. Every OpenSSL failure throws
 * std::runtime_error.
 */
#include "codec/aes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "codec/codec_types.h"

namespace oskadi::codec {

namespace {

// Failures here mean OpenSSL itself is broken (out of memory, no provider);
// nothing sensible can go on with a half-made cipher.
[[noreturn]] void CryptoFailure(const char* what) { throw std::runtime_error(std::string("AES: ") + what + " failed"); }

// Sizes 16 and 24 pick AES-128 and AES-192; the default serves 32, the only other length TAESKey
// accepts.
const EVP_CIPHER* Cipher(std::size_t keyBytes, bool cbc) {
  switch (keyBytes) {
    case 16: return cbc ? EVP_aes_128_cbc() : EVP_aes_128_ecb();
    case 24: return cbc ? EVP_aes_192_cbc() : EVP_aes_192_ecb();
    default: return cbc ? EVP_aes_256_cbc() : EVP_aes_256_ecb();
  }
}

EVP_CIPHER_CTX* NewContext(const TAESKey& key, bool cbc, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) CryptoFailure("EVP_CIPHER_CTX_new");
  // ECB takes no IV. The zero IV of the CBC contexts is never used, because their valid flags
  // start false and the first CBC call loads the caller's chaining value.
  static const std::uint8_t kZeroIv[16] = {};
  if (EVP_CipherInit_ex(ctx, Cipher(key.KeySizeInBytes(), cbc), nullptr, key.Bytes(), cbc ? kZeroIv : nullptr,
                        encrypt ? 1 : 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    CryptoFailure("EVP_CipherInit_ex");
  }
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  return ctx;
}

// Whole blocks only, padding off: EVP then returns exactly what it was given.
void Update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t len) {
  constexpr std::size_t kSlice = std::size_t{1} << 20;  // EVP takes int lengths
  // For example, 3 MiB plus 16 bytes goes in four calls: three of 1 MiB and one of 16 bytes.
  while (len > 0) {
    const std::size_t n = std::min(len, kSlice);
    int outLen = 0;
    // Any output length other than the input's is treated as a failure, so no call leaves data
    // held in the context.
    if (EVP_CipherUpdate(ctx, out, &outLen, in, static_cast<int>(n)) != 1 || outLen != static_cast<int>(n))
      CryptoFailure("EVP_CipherUpdate");
    out += n;
    in += n;
    len -= n;
  }
}

}  // namespace

void TBlockCodec::EncryptCBC(std::uint8_t* cv, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) {
  for (std::size_t b = 0; b < blocks; ++b, in += kBlockLen, out += kBlockLen) {
    // Each block is XORed into cv, cv is encrypted in place, and the result is copied out, so cv
    // ends as the last ciphertext block.
    for (std::size_t i = 0; i < kBlockLen; ++i) cv[i] ^= in[i];
    Encrypt_Block(cv, cv);
    std::memcpy(out, cv, kBlockLen);
  }
}

void TBlockCodec::DecryptCBC(std::uint8_t* cv, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) {
  TBlock next;
  for (std::size_t b = 0; b < blocks; ++b, in += kBlockLen, out += kBlockLen) {
    // The ciphertext is copied first, so in and out may be the same buffer and the block still
    // chains on as the next cv.
    std::memcpy(next.data(), in, kBlockLen);
    Decrypt_Block(out, next.data());
    for (std::size_t i = 0; i < kBlockLen; ++i) out[i] ^= cv[i];
    std::memcpy(cv, next.data(), kBlockLen);
  }
}

TAESKey::TAESKey(std::span<const std::uint8_t> seed) : size_(seed.size()) {
  if (size_ != 16 && size_ != 24 && size_ != 32) throw std::invalid_argument("AES key must be 16, 24 or 32 bytes");
  std::memcpy(bytes_.data(), seed.data(), size_);
}

TAESKey::~TAESKey() { Burn(); }

void TAESKey::SaveToStream(TStream& stream) const { stream.Write(bytes_.data(), size_); }

void TAESKey::Burn() { bytes_.Burn(); }

// EVP_CIPHER_CTX_free clears the expanded key schedule before freeing it.
void TAESBlockCodec::TContextFree::operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }

TAESBlockCodec::TAESBlockCodec(const TAESKey& key)
    : ecb_enc_(NewContext(key, false, true)),
      ecb_dec_(NewContext(key, false, false)),
      cbc_enc_(NewContext(key, true, true)),
      cbc_dec_(NewContext(key, true, false)) {}

TAESBlockCodec::~TAESBlockCodec() = default;

void TAESBlockCodec::Encrypt_Block(const std::uint8_t* Plaintext, std::uint8_t* Ciphertext) {
  Update(ecb_enc_.get(), Ciphertext, Plaintext, kBlockLen);
}

void TAESBlockCodec::Decrypt_Block(std::uint8_t* Plaintext, const std::uint8_t* Ciphertext) {
  Update(ecb_dec_.get(), Plaintext, Ciphertext, kBlockLen);
}

void TAESBlockCodec::EncryptCBC(std::uint8_t* cv, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) {
  // Zero blocks leave cv untouched and keep (blocks - 1) below from wrapping.
  if (blocks == 0) return;
  // CRYPTO_memcmp compares the values without an early exit. Null cipher and key keep the
  // context's key and change only its IV. The flag is cleared first, so a failed reload never
  // stays marked valid.
  if (!enc_iv_valid_ || CRYPTO_memcmp(cv, enc_iv_.data(), kBlockLen) != 0) {
    enc_iv_valid_ = false;
    if (EVP_CipherInit_ex(cbc_enc_.get(), nullptr, nullptr, nullptr, cv, 1) != 1) CryptoFailure("EVP_CipherInit_ex");
  }
  Update(cbc_enc_.get(), out, in, blocks * kBlockLen);
  std::memcpy(cv, out + (blocks - 1) * kBlockLen, kBlockLen);
  // Recording cv lets a following call that passes this same cv go on without a reload.
  std::memcpy(enc_iv_.data(), cv, kBlockLen);
  enc_iv_valid_ = true;
}

void TAESBlockCodec::DecryptCBC(std::uint8_t* cv, const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) {
  if (blocks == 0) return;
  // The last ciphertext block chains on; take it before an in-place call overwrites it.
  TBlock last;
  std::memcpy(last.data(), in + (blocks - 1) * kBlockLen, kBlockLen);
  if (!dec_iv_valid_ || CRYPTO_memcmp(cv, dec_iv_.data(), kBlockLen) != 0) {
    dec_iv_valid_ = false;
    if (EVP_CipherInit_ex(cbc_dec_.get(), nullptr, nullptr, nullptr, cv, 0) != 1) CryptoFailure("EVP_CipherInit_ex");
  }
  Update(cbc_dec_.get(), out, in, blocks * kBlockLen);
  std::memcpy(cv, last.data(), kBlockLen);
  std::memcpy(dec_iv_.data(), cv, kBlockLen);
  dec_iv_valid_ = true;
}

}  // namespace oskadi::codec
