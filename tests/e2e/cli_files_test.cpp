// oskadi-dfu info and pack, run as a vendor would.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/dfuse_crc.h"
#include "tests/support/run_process.h"
#include "tests/support/test_dir.h"

namespace oskadi {
namespace {

namespace fs = std::filesystem;
using test::RunProcess;


// Fixture for running the built oskadi-dfu binary on files in the per-test directory, with P
// giving a file's full path there.
struct CliFiles : TestDir {
  // Takes args by value so the binary path can be put in front without touching the caller's
  // vector.
  test::ProcessResult Dfu(std::vector<std::string> args) {
    args.insert(args.begin(), OSKADI_DFU_BIN);
    return RunProcess(args);
  }
  std::string P(const char* name) { return (path / name).string(); }
};

TEST_F(CliFiles, PackMakesTheWorkedExampleAndInfoShowsIt) {
  WriteWhole(path / "dead.bin", "\xDE\xAD\xBE\xEF");
  auto r = Dfu({"pack", "--vid", "0x0483", "--pid", "0xDF11", "--version", "0xFFFF", "--alt", "0", "--name",
                "Internal Flash", "--element", "0x08000000=" + P("dead.bin"), "-o", P("ex.dfu")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string bytes = ReadWhole(path / "ex.dfu");
  // The expected size is 11 (file prefix) + 274 (target prefix) + 8 (element header) + 4 (data) +
  // 16 (suffix) = 313.
  ASSERT_EQ(bytes.size(), 313u);
  // The suffix fields are little-endian: version FFFF, PID DF11, VID 0483, then 0x011A, "UFD" and
  // length 16, and last the CRC 0x50457129 that info reports below.
  EXPECT_EQ(bytes.substr(bytes.size() - 16), std::string("\xFF\xFF\x11\xDF\x83\x04\x1A\x01UFD\x10\x29\x71\x45\x50", 16));

  r = Dfu({"info", P("ex.dfu")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "File: " + P("ex.dfu") +
                       " (plain)\nVID/PID: 0x0483/0xDF11\nVersion: 0xFFFF\nCRC: 0x50457129\nImages: 1\n"
                       "Image 0: alternate 0, name \"Internal Flash\", 1 element, 4 bytes\n  0x08000000  4 bytes\n");
}

// Packs the same images twice, once plain and once with --encrypt; decrypting the second must give
// back the first byte for byte.
TEST_F(CliFiles, EncryptedPackDecryptsToThePlainOne) {
  WriteWhole(path / "a.bin", std::string(3000, 'a'));
  WriteWhole(path / "b.bin", std::string(16, 'b'));
  const std::vector<std::string> common = {
      "pack", "--vid=1", "--pid=2", "--version=3", "--element", "0x08000000=" + P("a.bin"), "--alt", "1",
      "--name", "Option Bytes", "--element", "0x1FFFC000=" + P("b.bin")};
  auto args = common;
  args.insert(args.end(), {"-o", P("plain.dfu")});
  // The plain file must exist before comparing, so a failed plain pack stops the test here.
  ASSERT_EQ(Dfu(args).exit_code, 0);
  args = common;
  args.insert(args.end(), {"-o", P("enc.dfu"), "--encrypt"});
  auto r = Dfu(args);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(ReadWhole(path / "enc.dfu").substr(8, 5), "DfuSe");

  r = Dfu({"info", P("enc.dfu")});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("(encrypted)\nVID/PID: 0x0001/0x0002\nVersion: 0x0003\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Image 1: alternate 1, name \"Option Bytes\", 1 element, 16 bytes\n  0x1FFFC000  16 bytes\n"),
            std::string::npos)
      << r.out;
  ASSERT_EQ(Dfu({"decrypt", P("enc.dfu"), P("back.dfu")}).exit_code, 0);
  EXPECT_EQ(ReadWhole(path / "back.dfu"), ReadWhole(path / "plain.dfu"));
}

TEST_F(CliFiles, PackRefusalsLeaveNothingAndKeepAnOldFile) {
  WriteWhole(path / "a.bin", std::string(0x200, 'a'));
  WriteWhole(path / "b.bin", std::string(0x10, 'b'));
  WriteWhole(path / "empty.bin", "");
  WriteWhole(path / "out.dfu", "old");
  const std::string a = "=" + P("a.bin"), b = "=" + P("b.bin");
  // In the overlap rows, 0x08000000 + 0x200 ends at 0x08000200, one byte past 0x080001FF. An empty
  // element at 0x08000100 sits between the other two in address order, so checking only neighbours
  // would miss the overlap. For the 4 GiB row, 0xFFFFFF00 + 0x200 = 0x100000100, which does not
  // fit in 32 bits.
  const struct {
    const char* what;
    std::vector<std::string> args;
    int exit_code;
    std::string message;  // "" for any
  } rows[] = {
      {"overlap", {"--element", "0x08000000" + a, "--element", "0x080001FF" + a}, 2,
       "elements 0x08000000" + a + " and 0x080001FF" + a + " overlap (alternate 0)"},
      // An empty element between them hides nothing.
      {"overlap across an empty element",
       {"--element", "0x08000150" + b, "--element", "0x08000100=" + P("empty.bin"), "--element", "0x08000000" + a},
       2, "elements 0x08000000" + a + " and 0x08000150" + b + " overlap (alternate 0)"},
      {"overlap in a later image", {"--element", "0x08000000" + a, "--alt", "1", "--element", "0x10" + b,
                                    "--element", "0x18" + b}, 2, "elements 0x00000010" + b + " and 0x00000018" + b + " overlap (alternate 1)"},
      {"past 4 GiB", {"--element", "0xFFFFFF00" + a}, 2, "element 0xFFFFFF00" + a + " runs past 4 GiB"},
      {"unreadable input", {"--element", "0x08000000=" + P("missing.bin")}, 3, ""},
      {"no element", {"--alt", "1"}, 2, ""},
      {"bad address", {"--element", "08x" + a}, 2, ""},
  };
  // Every row packs to the same output, so each refusal is checked against the same old file.
  for (const auto& row : rows) {
    std::vector<std::string> args = {"pack", "--vid", "1", "--pid", "2", "--version", "3", "-o", P("out.dfu")};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const auto r = Dfu(args);
    EXPECT_EQ(r.exit_code, row.exit_code) << row.what << ": " << r.err;
    EXPECT_FALSE(r.err.empty()) << row.what;
    EXPECT_NE(r.err.find(row.message), std::string::npos) << row.what << ": " << r.err;
    // A refused pack must leave an existing output untouched.
    EXPECT_EQ(ReadWhole(path / "out.dfu"), "old") << row.what;
  }
  // Counts a.bin, b.bin, empty.bin and out.dfu, so no temporary or partial file may remain.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path), {}), 4);  // the inputs and out.dfu
}

TEST_F(CliFiles, InfoReportsTheCheckOfABadFile) {
  WriteWhole(path / "a.bin", "abcd");
  ASSERT_EQ(Dfu({"pack", "--vid=1", "--pid=2", "--version=3", "--element", "0=" + P("a.bin"), "-o", P("f.dfu")})
                .exit_code,
            0);
  std::string bytes = ReadWhole(path / "f.dfu");
  // Flips the lowest bit of the last byte, the top byte of the little-endian CRC, so only the CRC
  // check can fail.
  bytes[bytes.size() - 1] ^= 1;
  WriteWhole(path / "crc.dfu", bytes);
  auto r = Dfu({"info", P("crc.dfu")});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.err.find("ParseDFU_File (0x00000003): Invalid Image CRC"), std::string::npos) << r.err;
  // On a failed check, info writes nothing to stdout.
  EXPECT_TRUE(r.out.empty());

  // Not a DfuSe file, so taken for an encrypted one: it decrypts into no DfuSe file.
  WriteWhole(path / "junk.dfu", std::string(100, 'j'));
  // The junk file has no DfuSe signature, so it is tried as encrypted and fails as an invalid DFU
  // file.
  r = Dfu({"info", P("junk.dfu")});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.err.find("ParseDFU_File (0x00000001): Invalid DFU File"), std::string::npos) << r.err;
}

// info reads a file in pieces, never whole: a 4 GiB file (sparse here) whose
// headers claim all of it is checked with little memory, and a small file
// claiming a 4 GiB element is refused for what it really holds.
TEST_F(CliFiles, InfoMemoryFollowsTheFileNotItsClaims) {
  // Just under 4 GiB, so the file's size and the claims in its headers still fit in 32-bit fields.
  constexpr std::uint64_t kBody = 0xFFF00000;  // the file without its suffix
  // The element fills the body exactly: the 11-byte prefix, 274-byte target prefix and 8-byte
  // element header come off first.
  constexpr std::uint32_t kElement = static_cast<std::uint32_t>(kBody - 11 - 274 - 8);
  const auto le32 = [](std::uint32_t v) {
    std::string b(4, '\0');
    for (int i = 0; i < 4; ++i) b[static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
    return b;
  };
  // Prefix: signature, version 1, total size, then a count of 1 target.
  std::string head = std::string("DfuSe\x01", 6) + le32(static_cast<std::uint32_t>(kBody)) + '\x01';
  // Target prefix: name, alternate 0, a 32-bit zero, 255 zero bytes for the name, the target size
  // (element plus its 8-byte header) and 1 element.
  std::string target = std::string("Target\0", 7) + le32(0) + std::string(255, '\0') + le32(kElement + 8) + le32(1);
  head += target + le32(0x00000000) + le32(kElement);
  // The CRC stays zero, so info must read the whole body before it can report the error.
  const std::string suffix = std::string("\x00\x22\x11\xDF\x83\x04\x1A\x01UFD\x10", 12) + le32(0);  // CRC left wrong

  const fs::path big = path / "big.dfu";
  {
    std::ofstream out(big, std::ios::binary);
    out << head;
    // Seeking past the headers leaves a hole, so on file systems with holes the file takes little
    // disk.
    out.seekp(static_cast<std::streamoff>(kBody));
    out << suffix;
  }
  ASSERT_EQ(fs::file_size(big), kBody + 16);
  auto r = Dfu({"info", big.string()});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.err.find("ParseDFU_File (0x00000003): Invalid Image CRC"), std::string::npos) << r.err;
  // Peak memory must stay small even though the headers claim almost 4 GiB.
  EXPECT_LT(r.peak_rss_kib, test::kSmallPeakRssKib);
  fs::remove(big);

  // The same headers over 64 bytes of data, with a good CRC: the element runs past the file.
  std::string small = head.substr(0, 6) + le32(static_cast<std::uint32_t>(head.size() + 64)) + head.substr(10) +
                      std::string(64, 'x') + suffix;
  // The small file's prefix gives its true size, but its element still claims kElement bytes. With
  // the CRC made correct, only that claim remains to be refused.
  test::FixDfuseCrc(small);
  WriteWhole(path / "small.dfu", small);
  r = Dfu({"info", P("small.dfu")});
  EXPECT_EQ(r.exit_code, 3) << r.out;
  EXPECT_NE(r.err.find("STDFUFILES_OpenExistingDFUFile (0x12346005)"), std::string::npos) << r.err;
  EXPECT_LT(r.peak_rss_kib, test::kSmallPeakRssKib);
}

}  // namespace
}  // namespace oskadi
