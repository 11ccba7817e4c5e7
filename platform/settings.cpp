/*
 * Finds the settings file and recovers the codec password from it. SettingsCandidates lists the
 * places to look. LoadCodecPassword without a path takes the first candidate that exists and
 * passes it to the overload that takes a path. That overload reads at most kMaxSettingsFileSize
 * bytes and parses the text into "section.key" pairs with ParseIni. It then checks the [Codec] Key
 * and Password entries, turns the password's hex into bytes, deciphers them with the key and
 * widens the result to UTF-16. The raw file bytes, the file text and the cipher and plain strings
 * are zeroed before they are released.
 */
#include "platform/settings.h"

#include "platform/file_error.h"
#include "platform/read_file.h"
#include "platform/system.h"
#include "platform/text.h"
#include "platform/wipe.h"

#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#ifndef OSKADI_INSTALL_DATADIR
// Used only on non-Windows builds, as the last place to look; a build can define it to point at
// its own install prefix.
#define OSKADI_INSTALL_DATADIR "/usr/local/share/oskadi-flash"
#endif

namespace oskadi::platform {

namespace fs = std::filesystem;

namespace {

// Strips leading and trailing whitespace. The unsigned char cast keeps isspace defined for bytes
// above 0x7F. An all-blank input gives an empty string, because b runs up to e.
std::string Trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// An empty view passes too, so callers check the length themselves before relying on this.
bool IsHex(std::string_view s) {
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// Turns each pair of hex digits into one byte, so "4a7f" gives the bytes 0x4A and 0x7F. Callers
// pass only even-length text that is all hex.
std::string FromHex(std::string_view hex) {
  std::string out(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return out;
}

// "section.key" -> value, for the simple INI the program writes and reads.
std::map<std::string, std::string> ParseIni(std::istream& in, const fs::path& file) {
  std::map<std::string, std::string> values;
  std::string line, section;
  int number = 0;
  // Lines that come before any section header get keys with an empty section: "a=b" is stored as
  // ".a". A repeated key keeps its last value.
  while (std::getline(in, line)) {
    ++number;
    const std::string t = Trim(line);
    // Blank lines, and lines starting with '#' or ';', are comments.
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t.front() == '[') {
      if (t.back() != ']')
        throw SettingsError("Settings file \"" + PathText(file) + "\", line " + std::to_string(number) +
                            ": section header without ']'");
      // The text inside the brackets is trimmed, so "[ Codec ]" names the section "Codec".
      section = Trim(std::string_view(t).substr(1, t.size() - 2));
      continue;
    }
    // Only the first '=' splits the line, so a value may itself contain '='.
    const auto eq = t.find('=');
    if (eq == std::string::npos)
      throw SettingsError("Settings file \"" + PathText(file) + "\", line " + std::to_string(number) +
                          ": expected 'name=value'");
    values[section + "." + Trim(std::string_view(t).substr(0, eq))] = Trim(std::string_view(t).substr(eq + 1));
  }
  return values;
}

}  // namespace

std::vector<fs::path> SettingsCandidates() {
  std::vector<fs::path> out;
  // There is no entry here when the environment names no user folder; the search then starts at
  // the executable's data folder.
  if (const auto user = UserSettingsDir()) out.push_back(*user / kSettingsFileName);
#ifdef _WIN32
  // Installed or unpacked anywhere: the settings file lies beside the programs.
  out.push_back(ExecutableDir() / kSettingsFileName);
#else
  // lexically_normal folds away the "..". The path can then be compared with the install path
  // below and reads cleanly in error messages.
  out.push_back((ExecutableDir() / ".." / "share" / "oskadi-flash" / kSettingsFileName).lexically_normal());
  const fs::path installed = fs::path(OSKADI_INSTALL_DATADIR) / kSettingsFileName;
  // Skips the install path when it is the same as the data folder beside the executable, so the
  // error listing names each folder once.
  if (installed != out.back()) out.push_back(installed);
#endif
  return out;
}

std::u16string LoadCodecPassword() {
  const auto candidates = SettingsCandidates();
  for (const auto& c : candidates) {
    std::error_code ec;
    // exists with an error_code does not throw, so an entry that cannot be checked counts as
    // absent and the search goes on. A file that exists but is bad is not skipped: its
    // SettingsError propagates.
    if (fs::exists(c, ec)) return LoadCodecPassword(c);
  }
  std::string where;
  for (const auto& c : candidates) where += "\n  " + PathText(c);
  // The message lists every candidate, one per line, so the user can see where to put the file.
  throw SettingsError("No settings file " + std::string(kSettingsFileName) + " found; looked in:" + where);
}

std::u16string LoadCodecPassword(const fs::path& file) {
  std::vector<std::uint8_t> bytes;
  try {
    // Read failures arrive as FileError and are rethrown as SettingsError, so callers catch a
    // single type for every settings problem.
    bytes = ReadWholeFile(file, kMaxSettingsFileSize);
  } catch (const FileError& e) {
    throw SettingsError(std::string("Settings file unusable: ") + e.what());
  }
  std::string text(bytes.begin(), bytes.end());
  // The byte buffer is zeroed as soon as its copy in text exists.
  WipeBytes(bytes);
  std::istringstream in(text);
  // The stream holds its own copy of the text, so the string can be zeroed before parsing starts.
  WipeString(text);
  auto values = ParseIni(in, file);
  const auto bad = [&](const std::string& what) {
    return SettingsError("Settings file \"" + PathText(file) + "\": " + what);
  };
  const auto key = values.find("Codec.Key");
  const auto pwd = values.find("Codec.Password");
  if (key == values.end()) throw bad("no Key in section [Codec]");
  if (pwd == values.end()) throw bad("no Password in section [Codec]");
  // The key's 16 hex characters themselves serve as the cipher key; they are not turned into the 8
  // bytes they spell.
  if (key->second.size() != 16 || !IsHex(key->second)) throw bad("Key must be 16 hexadecimal digits");
  // The password needs at least one byte pair and an even number of hex digits, because FromHex
  // reads two digits per byte.
  if (pwd->second.empty() || pwd->second.size() % 2 != 0 || !IsHex(pwd->second))
    throw bad("Password must be the enciphered bytes as hexadecimal digits");
  std::string cipher = FromHex(pwd->second);
  std::string plain = VigenereDecipher(cipher, key->second);
  // Each deciphered byte becomes one UTF-16 unit, so there are as many password characters as hex
  // byte pairs.
  std::u16string password = WidenCp1252(plain);
  WipeString(cipher);
  WipeString(plain);
  WipeString(pwd->second);
  return password;
}

// Adds key byte i mod key length to each plain byte, wrapping modulo 256. For example, plain 0xF0
// with key byte '1' (0x31) gives 0x21. An empty key returns the text unchanged.
std::string VigenereEncipher(std::string_view plain, std::string_view key) {
  std::string out(plain);
  if (key.empty()) return out;
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char>(static_cast<unsigned char>(plain[i]) + static_cast<unsigned char>(key[i % key.size()]));
  return out;
}

// Undoes VigenereEncipher by subtracting the same key bytes modulo 256, so 0x21 with key byte 0x31
// gives back 0xF0.
std::string VigenereDecipher(std::string_view cipher, std::string_view key) {
  std::string out(cipher);
  if (key.empty()) return out;
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<char>(static_cast<unsigned char>(cipher[i]) - static_cast<unsigned char>(key[i % key.size()]));
  return out;
}

std::u16string WidenCp1252(std::string_view bytes) {
  // 0x80..0x9F are the only bytes where code page 1252 differs from Latin-1;
  // the five it leaves undefined map to the same control characters as Windows does.
  static constexpr std::array<char16_t, 32> k80 = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::u16string out;
  out.reserve(bytes.size());
  // A byte outside 0x80..0x9F keeps its value as the code unit, so 0xE9 becomes U+00E9. A byte
  // inside that range indexes the table from 0, so 0x80 takes the first entry.
  for (unsigned char b : bytes) out.push_back(b >= 0x80 && b <= 0x9F ? k80[b - 0x80] : char16_t{b});
  return out;
}

}  // namespace oskadi::platform
