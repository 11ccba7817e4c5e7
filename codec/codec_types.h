#pragma once
// What the codec's parts share below the codec itself: its mode, its error,
// the output stream of a transform and the password's text encoding.
#include <cstddef>
#include <cstdint>
#include <stdexcept>

namespace oskadi::codec {

enum class TCodecMode : std::uint8_t { cmUnitialized, cmIdle, cmEncrypting, cmDecrypting };

// Wrong call order or missing algorithms; the text is one of the fixed
// "TSimpleCodec...." messages.
class ECodecError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where a transform's output goes.
class TStream {
 public:
  virtual ~TStream() = default;
  virtual void Write(const void* p, std::size_t n) = 0;
};

// The 8-bit text encoding used when a password is hashed.
enum class TEncoding : std::uint8_t { Windows1252 };

}  // namespace oskadi::codec
