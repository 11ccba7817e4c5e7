#include "dfuse/file/file_check.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "dfuse/file/wire.h"
#include "dfuse/result_codes.h"
#include "platform/read_file.h"

namespace oskadi::dfuse {

DWORD ParseDFU_Bytes(std::span<const BYTE> bytes, WORD& VID, WORD& PID, WORD& Version, DWORD& crc) {
  if (bytes.size() < sizeof wire::kPrefixSignature ||
      std::memcmp(bytes.data(), wire::kPrefixSignature, sizeof wire::kPrefixSignature) != 0)
    return DFU_FILE_SIGNATURE_ERROR;
  // The version byte sits right after the signature.
  constexpr std::size_t kVersionAt = sizeof wire::kPrefixSignature;
  if (bytes.size() <= kVersionAt) return DFU_FILE_SIGNATURE_ERROR;
  if (bytes[kVersionAt] != wire::kPrefixVersion) return DFU_FILE_VERSION_ERROR;

  // A file whose prefix passes but which carries no DfuSe suffix is not a
  // DfuSe file: the check has no code of its own for it, so it reads as one.
  wire::Suffix s;
  if (bytes.size() < kVersionAt + 1 + sizeof s) return DFU_FILE_SIGNATURE_ERROR;
  std::memcpy(&s, bytes.data() + bytes.size() - sizeof s, sizeof s);
  if (std::memcmp(s.ucDfuSignature, wire::kSuffixSignature, sizeof s.ucDfuSignature) != 0 ||
      s.bLength != wire::kSuffixLength || s.bcdDFU.get() != wire::kBcdDfuSe)
    return DFU_FILE_SIGNATURE_ERROR;

  crc = calculateCRC(bytes);
  if (crc != s.dwCRC.get()) return DFU_FILE_CRC_ERROR;
  VID = s.idVendor.get();
  PID = s.idProduct.get();
  Version = s.bcdDevice.get();
  return DFU_FILE_NOERROR;
}

DWORD ParseDFU_File(const std::filesystem::path& Filepath, WORD& VID, WORD& PID, WORD& Version, DWORD& crc) {
  try {
    const auto bytes = platform::ReadWholeFile(Filepath, kMaxDfuFileSize);
    return ParseDFU_Bytes(bytes, VID, PID, Version, crc);
  } catch (const std::exception&) {
    VID = 0;
    PID = 0;
    Version = 0;
    return DFU_FILE_UNEXPECTED_ERROR;
  }
}

}  // namespace oskadi::dfuse
