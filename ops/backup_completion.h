#pragma once
// The end of a backup: the image read from the device written as a plain
// DfuSe file in the private folder, then encrypted into the file the user
// chose. If the encryption fails, the device's bytes are kept under a new
// name rather than lost.
#include <filesystem>
#include <string>

#include "dfuse/failure.h"
#include "dfuse/layer/dfuse_library.h"
#include "dfuse/types.h"
#include "ops/host.h"

namespace oskadi::codec {
class TCodec;
}

namespace oskadi::ops {

struct TBackupTarget {
  std::string chosen;                      // the encrypted file the user chose
  dfuse::USB_DEVICE_DESCRIPTOR identity{};  // the device that was read: the file names it
};

// Writes the backup of `image`, logging each file call. A kFile failure when
// the plain file could not be written (nothing is left of it then); kNone
// when the backup is in place. A failed encryption is thrown on, after the
// log names where the plain copy was kept.
dfuse::TFailure CompleteBackup(dfuse::IDfuseLibrary& dfu, IOperationHost& host, codec::TCodec& codec,
                               dfuse::HANDLE image, const TBackupTarget& target);

// backup.dfu -> backup.oskadi.dfu; the extension is the file name's, not a
// folder's. The name a plain backup is kept under when it cannot be encrypted.
std::string PlainBackupName(const std::string& chosen);

}  // namespace oskadi::ops
