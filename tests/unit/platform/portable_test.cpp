// What every system must do alike: these run in the Linux suite and, cross-built,
// under wine, where text mode, rename and narrow names would each break them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "codec/codec.h"
#include "platform/atomic_file.h"
#include "platform/file_error.h"
#include "platform/read_file.h"
#include "platform/settings.h"
#include "platform/system.h"
#include "platform/temp_dir.h"
#include "platform/text.h"
#include "tests/support/test_dir.h"

namespace oskadi::platform {
namespace {

namespace fs = std::filesystem;

// Every byte value, the line ends and the old end-of-file mark among them.
std::string AllBytes(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  s += "\n\r\n\x1A\r";
  return s;
}

void WriteAtomically(const fs::path& p, const std::string& bytes) {
  AtomicFileWriter w(p);
  w.Write(bytes.data(), bytes.size());
  w.Commit();
}

std::string ReadBack(const fs::path& p) {
  const auto v = ReadWholeFile(p, 1 << 24);
  return std::string(v.begin(), v.end());
}

using Portable = TestDir;

TEST_F(Portable, BytesGoThroughUnchangedAndReplaceAnExistingFile) {
  const fs::path p = path / "firmware.bin";
  WriteWhole(p, "old contents, longer than nothing");
  for (const std::size_t size : {0u, 1u, 7776u, 70000u}) {
    const std::string bytes = AllBytes(size);
    WriteAtomically(p, bytes);
    EXPECT_EQ(ReadWhole(p), bytes) << size;
    EXPECT_EQ(ReadBack(p), bytes) << size;
    std::string pieces;
    ReadFileInPieces(p, [&](std::span<const std::uint8_t> s) { pieces.append(s.begin(), s.end()); });
    EXPECT_EQ(pieces, bytes) << size;
  }
  // Nothing but the file itself is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(path), fs::directory_iterator()), 1);
}

TEST_F(Portable, AnUncommittedWriteLeavesTheOldFileAndNothingElse) {
  const fs::path p = path / "keep.bin";
  WriteWhole(p, "good");
  {
    AtomicFileWriter w(p);
    w.Write("bad", 3);
  }
  EXPECT_EQ(ReadWhole(p), "good");
  EXPECT_EQ(std::distance(fs::directory_iterator(path), fs::directory_iterator()), 1);
}

TEST_F(Portable, UnicodeNamesSurviveAsUtf8Text) {
  const std::string name = "\xCE\xA9-\xC3\xA9t\xC3\xA9-\xE6\x97\xA5.bin";  // "Ω-été-日.bin"
  const fs::path p = path / PathFromUtf8(name);
  EXPECT_EQ(PathText(p.filename()), name);
  WriteAtomically(p, "x");
  bool seen = false;
  for (const auto& e : fs::directory_iterator(path)) seen |= PathText(e.path().filename()) == name;
  EXPECT_TRUE(seen);
  EXPECT_EQ(ReadBack(p), "x");
  try {
    ReadWholeFile(path / PathFromUtf8("\xCE\xA9-missing"), 10);
    ADD_FAILURE() << "no error";
  } catch (const FileError& e) {
    EXPECT_NE(std::string(e.what()).find("\xCE\xA9-missing"), std::string::npos) << e.what();
  }
}

TEST_F(Portable, FoldersAndMissingFilesAreRefusedWithTheirName) {
  EXPECT_THROW(ReadWholeFile(path, 10), FileError);
  EXPECT_THROW(ReadWholeFile(path / "missing", 10), FileError);
  EXPECT_THROW(AtomicFileWriter{path}, FileError);
  EXPECT_THROW(CheckOutputWritable(path / "no-such-folder" / "out.bin"), FileError);
  EXPECT_NO_THROW(CheckOutputWritable(path / "out.bin"));
  EXPECT_FALSE(fs::exists(path / "out.bin"));
}

TEST_F(Portable, CopyIntoNewFileNeverOverwrites) {
  WriteWhole(path / "a", AllBytes(100));
  WriteWhole(path / "b", "mine");
  EXPECT_FALSE(CopyIntoNewFile(path / "a", path / "b", 0600));
  EXPECT_EQ(ReadWhole(path / "b"), "mine");
  EXPECT_TRUE(CopyIntoNewFile(path / "a", path / "c", 0600));
  EXPECT_EQ(ReadWhole(path / "c"), AllBytes(100));
}

TEST(PortablePrivateFolder, FreshFilesAndLeftoversOfDeadProcessesOnly) {
  const fs::path dir = PrivateTempDir();
  EXPECT_TRUE(fs::is_directory(dir));
  const fs::path mine = NewTempFirmwareFile();
  EXPECT_EQ(mine.parent_path(), dir);
  EXPECT_NE(NewTempFirmwarePath(), NewTempFirmwarePath());
  // A process id that is not running (ids are multiples of 4 on Windows and
  // stay below 2^22 on Linux): its files go; ours and foreign names stay.
  const fs::path dead = dir / "tmpf-99999996-0.d";
  const fs::path other = dir / "kept-by-the-user";
  WriteWhole(dead, "plain");
  WriteWhole(other, "x");
  RemoveStaleTempFiles();
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(mine));
  EXPECT_TRUE(fs::exists(other));
  fs::remove(mine);
  fs::remove(other);
}

TEST(PortableSystem, RandomBytesDifferAndProcessesAreKnown) {
  std::uint8_t a[16] = {}, b[16] = {};
  ASSERT_TRUE(RandomBytes(a, sizeof a));
  ASSERT_TRUE(RandomBytes(b, sizeof b));
  EXPECT_NE(std::string(a, a + 16), std::string(b, b + 16));
  EXPECT_TRUE(ProcessRunning(ProcessId()));
  EXPECT_FALSE(ProcessRunning(99999996));
  EXPECT_TRUE(fs::is_directory(ExecutableDir()));
}

TEST_F(Portable, SettingsAreFoundInTheUsersFolderFirst) {
  const auto user = UserSettingsDir();
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(SettingsCandidates().front(), *user / kSettingsFileName);
  EXPECT_EQ(user->filename(), "oskadi-flash");
  // The shipped file beside the program (Windows) or in its data folder.
  bool shipped = false;
  for (const auto& c : SettingsCandidates()) shipped |= fs::exists(c);
  EXPECT_TRUE(shipped);
  EXPECT_EQ(LoadCodecPassword().size(), 16u);
}

// No output lands on the settings file the program reads: its password
// would be gone. Any other file of that name is an output like any other.
TEST_F(Portable, TheSettingsFileTheProgramReadsIsNoOutput) {
  fs::path settings;
  for (const auto& c : SettingsCandidates())
    if (settings.empty() && fs::exists(c)) settings = c;
  ASSERT_FALSE(settings.empty());
  const std::string before = ReadBack(settings);
  EXPECT_THROW(CheckOutputWritable(settings), FileError);
  EXPECT_THROW(WriteAtomically(settings, "firmware"), FileError);
  EXPECT_EQ(ReadBack(settings), before);
  WriteAtomically(path / kSettingsFileName, "firmware");
  EXPECT_EQ(ReadBack(path / kSettingsFileName), "firmware");
}

TEST_F(Portable, EncryptedFilesRoundTripByteForByte) {
  codec::TCryptographicLibrary library;
  codec::TCodec codec;
  codec::ConfigureProgramCodec(codec, library, u"0123456789abcdef");
  const std::string plain = AllBytes(7776);
  WriteWhole(path / "plain.dfu", plain);
  codec.EncryptFile(path / "plain.dfu", path / "enc.dfu");
  codec.DecryptFile(path / "back.dfu", path / "enc.dfu");
  EXPECT_GT(fs::file_size(path / "enc.dfu"), plain.size());
  EXPECT_EQ(ReadWhole(path / "back.dfu"), plain);
}

}  // namespace
}  // namespace oskadi::platform
