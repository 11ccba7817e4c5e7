#pragma once
// The program's own check of a plain DfuSe file: prefix signature and version,
// suffix and CRC. It reports; it never throws.
#include <cstdint>
#include <filesystem>
#include <span>

#include "dfuse/file/crc.h"
#include "dfuse/types.h"

namespace oskadi::dfuse {

// Returns 0 with VID, PID, Version and crc set; DFU_FILE_SIGNATURE_ERROR (1)
// when the file does not start with "DfuSe", and also when the suffix is not a
// DfuSe suffix (wire::ReadSuffix, the rule the file reader applies too) or the
// file is too short for prefix and suffix; DFU_FILE_VERSION_ERROR (2) for a
// format version other than 1; DFU_FILE_CRC_ERROR (3) with crc set to the
// computed value and the other outputs untouched; DFU_FILE_UNEXPECTED_ERROR
// (14) when the file cannot be read, with VID, PID and Version zeroed and crc
// untouched.
DWORD ParseDFU_File(const std::filesystem::path& Filepath, WORD& VID, WORD& PID, WORD& Version, DWORD& crc);

// The same check over bytes already in memory (never 14).
DWORD ParseDFU_Bytes(std::span<const BYTE> bytes, WORD& VID, WORD& PID, WORD& Version, DWORD& crc);

// The same check over a file that goes by piece by piece (being decrypted,
// say), holding only its first and last bytes.
class TDfuFileCheck {
 public:
  void Add(std::span<const BYTE> bytes);
  DWORD Result(WORD& VID, WORD& PID, WORD& Version, DWORD& crc) const;
  // The suffix rule alone (wire::ReadSuffix), and that rule with the CRC.
  bool SuffixOk() const;
  bool CrcOk() const;
  std::uint64_t Size() const { return size_; }

 private:
  static constexpr std::size_t kHead = 6;   // signature and version
  static constexpr std::size_t kTail = 16;  // the suffix
  std::uint64_t size_ = 0;
  BYTE head_[kHead] = {};
  BYTE tail_[kTail] = {};  // the last bytes so far, oldest first
  std::size_t tail_used_ = 0;
  DWORD crc_ = 0xFFFFFFFF;  // over the bytes that have left the tail
};

}  // namespace oskadi::dfuse
