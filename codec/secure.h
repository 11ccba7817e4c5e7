#pragma once
#include <openssl/crypto.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace oskadi::codec {

// A fixed-size byte buffer that zeroes itself when it goes: every buffer that
// may hold key bytes, plaintext or chaining values is one of these.
template <std::size_t N>
class TSecureBytes {
 public:
  TSecureBytes() { bytes_.fill(0); }
  TSecureBytes(const TSecureBytes& o) { bytes_ = o.bytes_; }
  TSecureBytes& operator=(const TSecureBytes& o) {
    bytes_ = o.bytes_;
    return *this;
  }
  ~TSecureBytes() { Burn(); }

  void Burn() { OPENSSL_cleanse(bytes_.data(), N); }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
  static constexpr std::size_t size() { return N; }

 private:
  std::array<std::uint8_t, N> bytes_;
};

inline constexpr std::size_t kBlockLen = 16;
using TBlock = TSecureBytes<kBlockLen>;

}  // namespace oskadi::codec
