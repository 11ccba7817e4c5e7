#pragma once
#include <filesystem>

namespace oskadi::platform {

// The user's private folder for plain firmware while it is in use: mode 0700,
// owned by the user, never a link. $XDG_RUNTIME_DIR/oskadi-flash when that is
// set, else /tmp/oskadi-flash-<uid>. When something else already stands under
// that name (somebody else's folder, a link, a file, a folder others may
// write in), it is left alone and a fresh folder of this process is made
// beside it instead ("<name>.<pid>.XXXXXX", by mkdtemp). Throws FileError when
// no private folder can be had. On Windows: %LOCALAPPDATA%\oskadi-flash\tmp,
// its access list granting the user alone (nothing inherited).
std::filesystem::path PrivateTempDir();

// A fresh name in that folder for one temporary plain firmware file,
// "tmpf-<pid>-<n>.d": unique per process and per call, so two programs of the
// same user, or several operations at once, never share one.
std::filesystem::path NewTempFirmwarePath();

// NewTempFirmwarePath, made at once as an empty file of mode 0600 that did
// not exist before: a writer that keeps an existing file's mode then writes
// it for its owner alone. Throws FileError.
std::filesystem::path NewTempFirmwareFile();

// Removes what processes no longer running left in the private folders (a
// crash, a kill): temporary firmware files and partial files of the atomic
// writer hold plain firmware. Other files are kept.
void RemoveStaleTempFiles();

}  // namespace oskadi::platform
