#pragma once
// The program's own check of a plain DfuSe file: prefix signature and version,
// suffix and CRC. It reports; it never throws.
#include <filesystem>
#include <span>

#include "dfuse/file/crc.h"
#include "dfuse/types.h"

namespace oskadi::dfuse {

// Returns 0 with VID, PID, Version and crc set; DFU_FILE_SIGNATURE_ERROR (1)
// when the file does not start with "DfuSe", and also when the suffix is not a
// DfuSe suffix ("UFD", length 16, DFU release 0x011A) or the file is too short
// for prefix and suffix; DFU_FILE_VERSION_ERROR (2) for a format version other
// than 1; DFU_FILE_CRC_ERROR (3) with crc set to the computed value and the
// other outputs untouched; DFU_FILE_UNEXPECTED_ERROR (14) when the file cannot
// be read, with VID, PID and Version zeroed and crc untouched.
DWORD ParseDFU_File(const std::filesystem::path& Filepath, WORD& VID, WORD& PID, WORD& Version, DWORD& crc);

// The same check over bytes already in memory (never 14).
DWORD ParseDFU_Bytes(std::span<const BYTE> bytes, WORD& VID, WORD& PID, WORD& Version, DWORD& crc);

}  // namespace oskadi::dfuse
