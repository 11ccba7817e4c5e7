#pragma once
// The DfuSe file format's four wire records, declared once, and the one
// bounds-checked reader of file bytes.
//
//   Prefix | Target 1 .. Target N | Suffix
//   Target  = TargetPrefix | (ElementHeader | data) x dwNbElements
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

#include "dfuse/types.h"

namespace oskadi::dfuse::wire {

// Little-endian fields as bytes: the records have no padding and read the
// same on any host.
struct Le16 {
  BYTE b[2];
  WORD get() const { return static_cast<WORD>(b[0] | b[1] << 8); }
  void set(WORD v) { b[0] = static_cast<BYTE>(v); b[1] = static_cast<BYTE>(v >> 8); }
};
struct Le32 {
  BYTE b[4];
  DWORD get() const { return DWORD{b[0]} | DWORD{b[1]} << 8 | DWORD{b[2]} << 16 | DWORD{b[3]} << 24; }
  void set(DWORD v) {
    for (int i = 0; i < 4; ++i) b[i] = static_cast<BYTE>(v >> (8 * i));
  }
};

struct Prefix {
  char szSignature[5];  // "DfuSe"
  BYTE bVersion;        // 1
  Le32 DFUImageSize;    // file length without the suffix (with it, in some writers' files)
  BYTE bTargets;
};
struct TargetPrefix {
  char szSignature[6];  // "Target"
  BYTE bAlternateSetting;
  Le32 bTargetNamed;    // four bytes despite the name
  char szTargetName[255];
  Le32 dwTargetSize;    // sum of (8 + dwElementSize) over the elements
  Le32 dwNbElements;
};
struct ElementHeader {
  Le32 dwElementAddress;
  Le32 dwElementSize;
};
struct Suffix {
  Le16 bcdDevice;
  Le16 idProduct;
  Le16 idVendor;
  Le16 bcdDFU;               // 0x011A
  char ucDfuSignature[3];    // "UFD"
  BYTE bLength;              // 16
  Le32 dwCRC;
};

static_assert(sizeof(Prefix) == 11 && alignof(Prefix) == 1);
static_assert(sizeof(TargetPrefix) == 274 && alignof(TargetPrefix) == 1);
static_assert(sizeof(ElementHeader) == 8 && alignof(ElementHeader) == 1);
static_assert(sizeof(Suffix) == 16 && alignof(Suffix) == 1);
static_assert(std::is_trivially_copyable_v<Prefix> && std::is_trivially_copyable_v<TargetPrefix> &&
              std::is_trivially_copyable_v<ElementHeader> && std::is_trivially_copyable_v<Suffix>);

inline constexpr char kPrefixSignature[] = {'D', 'f', 'u', 'S', 'e'};
inline constexpr char kTargetSignature[] = {'T', 'a', 'r', 'g', 'e', 't'};
inline constexpr char kSuffixSignature[] = {'U', 'F', 'D'};
inline constexpr BYTE kPrefixVersion = 1;
inline constexpr WORD kBcdDfuSe = 0x011A;
inline constexpr BYTE kSuffixLength = sizeof(Suffix);
inline constexpr std::size_t kMaxTargets = 255;

// The one way file bytes are read: every take checks what is left first.
class Reader {
 public:
  explicit Reader(std::span<const BYTE> bytes) : bytes_(bytes) {}

  template <class Record>
  bool Take(Record& out) {
    static_assert(std::is_trivially_copyable_v<Record> && alignof(Record) == 1);
    if (Left() < sizeof(Record)) return false;
    std::memcpy(&out, bytes_.data() + pos_, sizeof(Record));
    pos_ += sizeof(Record);
    return true;
  }
  bool Take(std::size_t n, std::span<const BYTE>& out) {
    if (Left() < n) return false;
    out = bytes_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  std::size_t Left() const { return bytes_.size() - pos_; }

 private:
  std::span<const BYTE> bytes_;
  std::size_t pos_ = 0;
};

// The one suffix rule every reader of DfuSe files applies: the file ends in
// a suffix of exactly 16 bytes with the signature "UFD" and the DfuSe
// release 0x011A. The CRC is checked apart. False for a shorter file.
inline bool ReadSuffix(std::span<const BYTE> file, Suffix& out) {
  if (file.size() < sizeof(Suffix)) return false;
  std::memcpy(&out, file.data() + file.size() - sizeof(Suffix), sizeof(Suffix));
  return std::memcmp(out.ucDfuSignature, kSuffixSignature, sizeof out.ucDfuSignature) == 0 &&
         out.bLength == kSuffixLength && out.bcdDFU.get() == kBcdDfuSe;
}

template <class Record>
void Put(std::vector<BYTE>& out, const Record& r) {
  static_assert(std::is_trivially_copyable_v<Record> && alignof(Record) == 1);
  const auto* p = reinterpret_cast<const BYTE*>(&r);
  out.insert(out.end(), p, p + sizeof(Record));
}

}  // namespace oskadi::dfuse::wire

namespace oskadi::dfuse {

// No DfuSe file is larger: its image size field is 32 bits, plus the suffix.
// 64 bits wide, so that it means the same where size_t has 32.
inline constexpr std::uint64_t kMaxDfuFileSize = std::uint64_t{0xFFFFFFFF} + sizeof(wire::Suffix);
static_assert(kMaxDfuFileSize > 0xFFFFFFFFu, "the largest DfuSe file does not fit its size type");

}  // namespace oskadi::dfuse
