#pragma once
// The name the operations know the one DfuSe decoder by where they only
// measure a file: its structure-only mode, read from disk.
#include <filesystem>

#include "dfuse/file/file_format.h"

namespace oskadi::dfuse {

using TDfuFileScan = TDfuFileDecoder;

inline DWORD ScanDfuFile(const std::filesystem::path& path, TDfuFileScan& scan) { return ReadDfuFile(path, scan); }

}  // namespace oskadi::dfuse
