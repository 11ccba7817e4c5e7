/*
 * Tests the settings reader: the byte-wise Vigenere helpers, widening of Windows-1252 text to
 * UTF-16, parsing of the Key and Password entries of the [Codec] section, the errors for
 * malformed, missing or unsuitable files, and the order in which candidate files are searched.
 * Each test writes into its own TestDir folder. The last test points XDG_CONFIG_HOME at that
 * folder and puts the old value back at its end.
 */
#include "platform/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>

#include "tests/support/test_dir.h"

namespace oskadi::platform {
namespace {

TEST(Vigenere, RoundTripsAndWrapsModulo256) {
  const std::string key = "0123456789ABCDEF";
  // The explicit length of 9 keeps the leading NUL byte, which a plain literal would cut off at
  // once.
  const std::string plain = std::string("\x00\xFF\x80 pass\xE9", 9);
  const std::string cipher = VigenereEncipher(plain, key);
  EXPECT_NE(cipher, plain);
  // Each cipher byte is the plain byte plus the matching key byte, modulo 256: 0x00 + '0' gives
  // '0', and 0xFF + '1' is 0x130, which wraps to 0x30.
  EXPECT_EQ(static_cast<unsigned char>(cipher[0]), static_cast<unsigned char>('0'));
  EXPECT_EQ(static_cast<unsigned char>(cipher[1]), static_cast<unsigned char>(0xFF + '1') & 0xFF);
  EXPECT_EQ(VigenereDecipher(cipher, key), plain);
}

TEST(Cp1252, WidensLatin1AndTheWindowsRange) {
  EXPECT_EQ(WidenCp1252("Az\xE9\xFF"), u"Az\u00E9\u00FF");
  // 0x80, 0x8A and 0x9F map to Windows-specific characters, while 0x81, which has no character
  // there, passes through as U+0081.
  EXPECT_EQ(WidenCp1252("\x80\x8A\x9F\x81"), u"\u20AC\u0160\u0178\u0081");
}

struct SettingsFile : TestDir {
  std::filesystem::path Write(const std::string& text) {
    auto p = path / "oskadi-flash.conf";
    std::ofstream(p) << text;
    return p;
  }
};

TEST_F(SettingsFile, ReadsTheEncipheredPassword) {
  const std::string key = "A1B2C3D4E5F60718";
  std::string hex;
  // The file stores the enciphered password as two uppercase hex digits per byte, keyed by the
  // 16-digit Key from the same section.
  for (unsigned char c : VigenereEncipher("Secret\x80Pass-0123", key)) {
    char b[3];
    std::snprintf(b, sizeof b, "%02X", c);
    hex += b;
  }
  // The comment line, the leading space and the spaces around the equals sign must all be
  // accepted. The 0x80 byte comes back as the euro sign, so the password is deciphered first and
  // then widened from Windows-1252.
  const auto p = Write("# comment\n[Codec]\n Key = " + key + "\nPassword=" + hex + "\n");
  EXPECT_EQ(LoadCodecPassword(p), u"Secret\u20ACPass-0123");
}

TEST_F(SettingsFile, MalformedFilesNameTheFileAndTheFault) {
  struct Case {
    const char* text;
    const char* says;
  } cases[] = {
      {"[Codec]\nPassword=00\n", "no Key"},
      {"[Codec]\nKey=0123456789ABCDEF\n", "no Password"},
      {"[Codec]\nKey=0123\nPassword=00\n", "Key must be 16 hexadecimal digits"},
      {"[Codec]\nKey=0123456789ABCDEF\nPassword=XYZ\n", "Password must be"},
      {"[Codec\nKey=0123456789ABCDEF\n", "section header"},
      {"[Codec]\njust text\n", "name=value"},
      {"[Other]\nKey=0123456789ABCDEF\nPassword=00\n", "no Key"},
  };
  // The last case puts valid entries under another section, so only names inside [Codec] count.
  // Each message must carry both the fault and the file's path.
  for (const auto& c : cases) {
    const auto p = Write(c.text);
    try {
      LoadCodecPassword(p);
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const SettingsError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(p.string()), std::string::npos) << e.what();
    }
  }
}

TEST_F(SettingsFile, UnreadableFileIsAClearError) {
  // A missing file comes out as SettingsError rather than as a lower-level file error.
  EXPECT_THROW(LoadCodecPassword(path / "missing.conf"), SettingsError);
}

// Nothing that could block or never end is read as settings, nor more than a
// settings file can hold.
TEST_F(SettingsFile, OnlyASmallRegularFileIsRead) {
  namespace fs = std::filesystem;
  const auto conf = path / "oskadi-flash.conf";
  // Each row plants something different under the settings name: a device that never ends, a FIFO
  // whose open would block, a folder, and a file one header line longer than kMaxSettingsFileSize.
  const struct {
    const char* what;
    std::function<void()> make;
    const char* says;
  } rows[] = {
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", conf); }, "Not a regular file (a character device)"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(conf.c_str(), 0600), 0); }, "Not a regular file (a FIFO)"},
      {"a folder", [&] { fs::create_directory(conf); }, "Is a directory"},
      {"a file past the bound",
       [&] { Write("[Codec]\n# " + std::string(kMaxSettingsFileSize, 'x') + "\n"); }, "File too large"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    row.make();
    try {
      LoadCodecPassword(conf);
      ADD_FAILURE() << "accepted";
    } catch (const SettingsError& e) {
      EXPECT_NE(std::string(e.what()).find(row.says), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(conf.string()), std::string::npos) << e.what();
    }
    // Removing what the row planted lets the next row create its own entry under the same name.
    fs::remove(conf);
  }
}

TEST_F(SettingsFile, UserFolderComesFirstAndTheBuildCopyIsFound) {
  const char* old = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = old ? old : "";
  setenv("XDG_CONFIG_HOME", path.c_str(), 1);
  const auto candidates = SettingsCandidates();
  ASSERT_GE(candidates.size(), 2u);
  // The user candidate comes first, at <XDG_CONFIG_HOME>/oskadi-flash/oskadi-flash.conf, and at
  // least one other candidate follows it.
  EXPECT_EQ(candidates[0], path / "oskadi-flash" / "oskadi-flash.conf");
  // No user file here: the copy the build put beside the executable answers.
  EXPECT_EQ(LoadCodecPassword().size(), 16u);
  if (old) setenv("XDG_CONFIG_HOME", saved.c_str(), 1); else unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace oskadi::platform
