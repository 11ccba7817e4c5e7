#include "dfuse/file/file_check.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "dfuse/file/wire.h"
#include "dfuse/result_codes.h"
#include "platform/read_file.h"

namespace oskadi::dfuse {

void TDfuFileCheck::Add(std::span<const BYTE> bytes) {
  if (bytes.empty()) return;  // an empty span may carry no pointer at all
  if (size_ < kHead) {
    const std::size_t n = std::min<std::size_t>(kHead - static_cast<std::size_t>(size_), bytes.size());
    std::memcpy(head_ + size_, bytes.data(), n);
  }
  size_ += bytes.size();
  // Everything but the last kTail bytes goes through the CRC at once.
  if (bytes.size() >= kTail) {
    crc_ = UpdateCRC(crc_, std::span<const BYTE>(tail_, tail_used_));
    crc_ = UpdateCRC(crc_, bytes.first(bytes.size() - kTail));
    std::memcpy(tail_, bytes.data() + bytes.size() - kTail, kTail);
    tail_used_ = kTail;
    return;
  }
  const std::size_t overflow = tail_used_ + bytes.size() > kTail ? tail_used_ + bytes.size() - kTail : 0;
  crc_ = UpdateCRC(crc_, std::span<const BYTE>(tail_, overflow));
  std::memmove(tail_, tail_ + overflow, tail_used_ - overflow);
  std::memcpy(tail_ + tail_used_ - overflow, bytes.data(), bytes.size());
  tail_used_ = tail_used_ - overflow + bytes.size();
}

DWORD TDfuFileCheck::Result(WORD& VID, WORD& PID, WORD& Version, DWORD& crc) const {
  if (size_ < sizeof wire::kPrefixSignature ||
      std::memcmp(head_, wire::kPrefixSignature, sizeof wire::kPrefixSignature) != 0)
    return DFU_FILE_SIGNATURE_ERROR;
  // The version byte sits right after the signature.
  constexpr std::size_t kVersionAt = sizeof wire::kPrefixSignature;
  if (size_ <= kVersionAt) return DFU_FILE_SIGNATURE_ERROR;
  if (head_[kVersionAt] != wire::kPrefixVersion) return DFU_FILE_VERSION_ERROR;

  // A file whose prefix passes but which carries no DfuSe suffix is not a
  // DfuSe file: the check has no code of its own for it, so it reads as one.
  wire::Suffix s;
  if (size_ < kVersionAt + 1 + sizeof s || !wire::ReadSuffix(std::span<const BYTE>(tail_, tail_used_), s))
    return DFU_FILE_SIGNATURE_ERROR;

  // The CRC covers all but its own four bytes.
  crc = UpdateCRC(crc_, std::span<const BYTE>(tail_, kTail - sizeof s.dwCRC));
  if (crc != s.dwCRC.get()) return DFU_FILE_CRC_ERROR;
  VID = s.idVendor.get();
  PID = s.idProduct.get();
  Version = s.bcdDevice.get();
  return DFU_FILE_NOERROR;
}

bool TDfuFileCheck::SuffixOk() const {
  wire::Suffix s;
  return wire::ReadSuffix(std::span<const BYTE>(tail_, tail_used_), s);
}

bool TDfuFileCheck::CrcOk() const {
  wire::Suffix s;
  if (!wire::ReadSuffix(std::span<const BYTE>(tail_, tail_used_), s)) return false;
  return UpdateCRC(crc_, std::span<const BYTE>(tail_, kTail - sizeof s.dwCRC)) == s.dwCRC.get();
}

DWORD ParseDFU_Bytes(std::span<const BYTE> bytes, WORD& VID, WORD& PID, WORD& Version, DWORD& crc) {
  TDfuFileCheck check;
  check.Add(bytes);
  return check.Result(VID, PID, Version, crc);
}

DWORD ParseDFU_File(const std::filesystem::path& Filepath, WORD& VID, WORD& PID, WORD& Version, DWORD& crc) {
  try {
    // In pieces: the check holds a few bytes of the file, whatever its size.
    TDfuFileCheck check;
    platform::ReadFileInPieces(Filepath, [&](std::span<const BYTE> piece) { check.Add(piece); });
    return check.Result(VID, PID, Version, crc);
  } catch (const std::exception&) {
    VID = 0;
    PID = 0;
    Version = 0;
    return DFU_FILE_UNEXPECTED_ERROR;
  }
}

}  // namespace oskadi::dfuse
