#pragma once
// Whether a firmware file can be flashed or verified at all, found out before
// any device is opened for it, so a broken file is a file error whatever the
// devices do.
#include <optional>
#include <string>

#include "dfuse/layer/dfuse_library.h"
#include "dfuse/failure.h"

namespace oskadi::codec {
class TCodec;
}

namespace oskadi::ops {

// A regular file that is, or decrypts into, a DfuSe file passing the file
// check (prefix, suffix, CRC) with an image for alternate setting 0, or an
// Intel HEX or ELF file that reads whole (a raw binary when `raw_address` is
// given): a failure of kind kNone. Otherwise a kFile failure naming the file
// and what is wrong. A plain copy lives in the private folder and is gone on
// return; nothing is logged. `dfuse_crc`, when given, gets the DfuSe file's own
// CRC (its suffix's, as `info` shows it); it stays as it is for other kinds.
dfuse::TFailure CheckFirmwareForOperations(dfuse::IDfuseLibrary& dfu, codec::TCodec& codec, const std::string& file,
                                           std::optional<dfuse::DWORD> raw_address = std::nullopt,
                                           dfuse::DWORD* dfuse_crc = nullptr);

}  // namespace oskadi::ops
