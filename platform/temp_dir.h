#pragma once
#include <filesystem>

namespace oskadi::platform {

// The user's private folder for plain firmware while it is in use: mode 0700,
// owned by the user, never a link. $XDG_RUNTIME_DIR/oskadi-flash when that is
// set, else /tmp/oskadi-flash-<uid>. Throws FileError when the folder cannot be
// made or is not private (somebody else's, a link, open to others).
std::filesystem::path PrivateTempDir();

// A fresh name in that folder for one temporary plain firmware file,
// "tmpf-<pid>-<n>.d": unique per process and per call, so two programs of the
// same user, or several operations at once, never share one.
std::filesystem::path NewTempFirmwarePath();

// Removes the temporary files that processes no longer running left behind
// (a crash, a kill): they hold plain firmware.
void RemoveStaleTempFiles();

}  // namespace oskadi::platform
