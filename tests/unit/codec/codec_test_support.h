#pragma once
// What the codec tests share: memory streams and an independent model of the
// file format built on single-block AES from OpenSSL, not on the codec's classes.
#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/codec.h"

namespace oskadi::codec::test {

using Bytes = std::vector<std::uint8_t>;

struct TBytesStream : TStream {
  Bytes bytes;
  void Write(const void* p, std::size_t n) override {
    const auto* b = static_cast<const std::uint8_t*>(p);
    bytes.insert(bytes.end(), b, b + n);
  }
};

// Accepts `limit` bytes, then fails like a full disk.
struct TFailingStream : TStream {
  std::size_t limit;
  std::size_t written = 0;
  explicit TFailingStream(std::size_t l) : limit(l) {}
  void Write(const void*, std::size_t n) override {
    if (written + n > limit) throw std::runtime_error("disk full");
    written += n;
  }
};

inline Bytes RandomBytes(std::size_t n, unsigned seed = 1) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// The key a 16-character password gives: its UTF-16LE bytes.
inline Bytes Utf16LeKey(std::u16string_view password) {
  Bytes k;
  for (char16_t c : password) {
    k.push_back(static_cast<std::uint8_t>(c & 0xFF));
    k.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return k;
}

inline Bytes AesBlock(const Bytes& key, const std::uint8_t* in, bool encrypt = true) {
  Bytes out(16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_CipherInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_CipherUpdate(ctx, out.data(), &len, in, 16);
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

inline Bytes Xor(const std::uint8_t* a, const std::uint8_t* b) {
  Bytes r(16);
  for (int i = 0; i < 16; ++i) r[i] = a[i] ^ b[i];
  return r;
}

// The encrypted file for plaintext p under key and nonce, from the format's
// definition: CFB-8 under one block, CBC, and the two-link tail.
inline Bytes ReferenceEncrypt(const Bytes& key, const std::uint8_t* nonce, const Bytes& p) {
  if (p.empty()) return {};
  Bytes out(nonce, nonce + 8);
  Bytes iv(nonce, nonce + 8);
  iv.resize(16, 0);
  const std::size_t n = p.size();
  if (n < 16) {
    Bytes r = iv;
    for (std::uint8_t byte : p) {
      const std::uint8_t c = AesBlock(key, r.data())[0] ^ byte;
      r.erase(r.begin());
      r.push_back(c);
      out.push_back(c);
    }
    return out;
  }
  const std::size_t k = n / 16, rem = n % 16;
  Bytes x = iv;
  const std::size_t whole = rem == 0 ? k : k - 1;
  for (std::size_t i = 0; i < whole; ++i) {
    x = AesBlock(key, Xor(&p[16 * i], x.data()).data());
    out.insert(out.end(), x.begin(), x.end());
  }
  if (rem > 0) {
    const Bytes e1 = AesBlock(key, Xor(&p[16 * (k - 1)], x.data()).data());
    Bytes t(p.begin() + 16 * k, p.end());
    t.insert(t.end(), e1.begin() + rem, e1.end());
    const Bytes e2 = AesBlock(key, Xor(t.data(), x.data()).data());
    out.insert(out.end(), e2.begin(), e2.end());
    out.insert(out.end(), e1.begin(), e1.begin() + rem);
  }
  return out;
}

// Feeds data to a memory call in pieces of the given sizes (cycled).
template <class F>
void InPieces(const Bytes& data, const std::vector<std::size_t>& sizes, F call) {
  std::size_t at = 0, i = 0;
  while (at < data.size()) {
    const std::size_t n = std::min(sizes[i++ % sizes.size()], data.size() - at);
    call(data.data() + at, static_cast<std::int32_t>(n));
    at += n;
  }
}

inline const std::u16string kPassword = u"Oskadi-Test-Key!";  // 16 characters

inline Bytes Encrypt(TCodec& codec, const Bytes& plain, const std::vector<std::size_t>& pieces = {1u << 20}) {
  TBytesStream out;
  codec.Begin_EncryptMemory(out);
  InPieces(plain, pieces, [&](const std::uint8_t* p, std::int32_t n) { codec.EncryptMemory(p, n); });
  codec.End_EncryptMemory();
  return out.bytes;
}

inline Bytes Decrypt(TCodec& codec, const Bytes& cipher, const std::vector<std::size_t>& pieces = {1u << 20}) {
  TBytesStream out;
  codec.Begin_DecryptMemory(out);
  InPieces(cipher, pieces, [&](const std::uint8_t* p, std::int32_t n) { codec.DecryptMemory(p, n); });
  codec.End_DecryptMemory();
  return out.bytes;
}

// A registry and a codec set up as the program does it.
struct TProgramCodec {
  TCryptographicLibrary library;
  TCodec codec;
  explicit TProgramCodec(std::u16string_view password = kPassword) {
    ConfigureProgramCodec(codec, library, password);
  }
};

}  // namespace oskadi::codec::test
