#pragma once
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system.h"

namespace oskadi::platform {

// The settings file is missing, unreadable or malformed; the message says which
// file and what is wrong with it (never the secret it holds).
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::string_view kSettingsFileName = "oskadi-flash.conf";
// A settings file holds a few short lines; anything larger is not one.
inline constexpr std::size_t kMaxSettingsFileSize = 16 * 1024;

// Where the settings file is looked for, first match wins: the user's
// configuration folder, then the program's data folder beside the executable
// (bin/../share/oskadi-flash, which holds in a build tree as in an install),
// then the data folder of the install prefix. On Windows the program's own
// folder holds the data.
std::vector<std::filesystem::path> SettingsCandidates();

// The codec password from the first settings file that exists. The file must
// be a regular file (a link to one is followed) of at most
// kMaxSettingsFileSize bytes.
std::u16string LoadCodecPassword();
std::u16string LoadCodecPassword(const std::filesystem::path& file);

// Byte-wise Vigenere cipher keyed by the bytes of `key`; the password is
// stored enciphered with it so that it never stands in a file in plain text.
std::string VigenereEncipher(std::string_view plain, std::string_view key);
std::string VigenereDecipher(std::string_view cipher, std::string_view key);

// Widens 8-bit text of Windows code page 1252 to UTF-16, as the password's
// 16 deciphered bytes become its 16 characters.
std::u16string WidenCp1252(std::string_view bytes);

}  // namespace oskadi::platform
