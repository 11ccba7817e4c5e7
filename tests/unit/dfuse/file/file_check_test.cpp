/*
 * Tests the DfuSe file check two ways. calculateCRC and UpdateCRC are compared with fixed values
 * and with a bit-by-bit register run. ParseDFU_File is run against a table of damaged copies of
 * one built file, and each verdict is repeated by a TDfuFileCheck fed the same bytes in pieces.
 * That check must give the same code and leave the same outputs, so the path-based and streaming
 * checks stay in step. The last tests pin the identity read from the worked example and the code
 * 14 for paths that cannot be read through to an end.
 */
#include "dfuse/file/file_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <random>
#include <span>
#include <tuple>
#include <string>

#include "dfu_builders.h"
#include "tests/support/test_dir.h"

namespace oskadi::dfuse {
namespace {

using test::Bytes;

// Ascii drops only the literal's terminating zero, since N counts it: "Dfu" has N = 4 and gives
// three bytes, while embedded "\0" bytes are kept.
template <std::size_t N>
Bytes Ascii(const char (&s)[N]) {
  return Bytes(s, s + N - 1);
}

// The worked example of the format reference: one target "Internal Flash",
// one element DE AD BE EF at 0x08000000, for 0483:DF11, any version.
Bytes WorkedExample() {
  // The 11-byte prefix; the rows below treat byte 5 as the format version and byte 10 as the
  // target count.
  Bytes b = test::Hex("44 66 75 53 65 01 29 01 00 00 01");
  Bytes target = test::Hex("54 61 72 67 65 74 00 01 00 00 00");
  const std::string name = "Internal Flash";
  // The name field is 255 bytes whatever the name's length, zero-padded after it.
  Bytes field(255, 0);
  std::copy(name.begin(), name.end(), field.begin());
  target.insert(target.end(), field.begin(), field.end());
  const Bytes tail = test::Hex("0C 00 00 00 01 00 00 00  00 00 00 08 04 00 00 00 DE AD BE EF");
  target.insert(target.end(), tail.begin(), tail.end());
  b.insert(b.end(), target.begin(), target.end());
  // The 16-byte suffix ends the file; its last four bytes are the CRC, which calculateCRC must
  // reproduce as 0x50457129.
  const Bytes suffix = test::Hex("FF FF 11 DF 83 04 1A 01 55 46 44 10 29 71 45 50");
  b.insert(b.end(), suffix.begin(), suffix.end());
  return b;
}

// The register starts at 0xFFFFFFFF and is returned without inversion: the empty input and "abcd",
// which lies wholly in the excluded four bytes, both give 0xFFFFFFFF.
TEST(CalculateCRC, JamCrcOverAllButTheLastFourBytes) {
  const std::pair<Bytes, DWORD> rows[] = {
      {Ascii("123456789\0\0\0\0"), 0x340BC6D9},
      {Ascii("123456789ABCD"), 0x340BC6D9},  // the last four never count
      {{}, 0xFFFFFFFF},
      {Ascii("abcd"), 0xFFFFFFFF},
      {Ascii("\0abcd"), 0x2DFD1072},
  };
  for (const auto& [bytes, crc] : rows) {
    EXPECT_EQ(calculateCRC(bytes), crc) << bytes.size();
    // Only inputs with at least three bytes before the excluded four are split. UpdateCRC over the
    // first three bytes, then over the rest, starting from 0xFFFFFFFF, must equal the one-shot
    // result, so the register carries over between calls.
    if (bytes.size() >= 4 + 3) {
      const std::span<const BYTE> all(bytes.data(), bytes.size() - 4);
      EXPECT_EQ(UpdateCRC(UpdateCRC(0xFFFFFFFF, all.first(3)), all.subspan(3)), crc) << bytes.size();
    }
  }
  EXPECT_EQ(calculateCRC(WorkedExample()), 0x50457129u);
}

// Long runs are folded 16 bytes at a time where the processor can: every
// length around the block sizes, from unaligned starts and any register
// value, against the register run bit by bit.
TEST(CalculateCRC, LongRunsMatchTheRegisterRunBitByBit) {
  // A fixed seed gives the same data and register seeds on every run, so a failure repeats.
  std::mt19937 rng(7);
  Bytes data(5000);
  for (auto& b : data) b = static_cast<BYTE>(rng());
  // Reference register: reflected CRC-32 polynomial 0xEDB88320 applied one bit at a time from the
  // given start, with no final inversion, which is what UpdateCRC must match.
  const auto bitwise = [](DWORD crc, std::span<const BYTE> bytes) {
    for (const BYTE byte : bytes) {
      crc ^= byte;
      for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
  };
  for (const std::size_t n : {63, 64, 65, 79, 80, 127, 128, 129, 143, 191, 192, 255, 256, 257, 1000, 4990})
    for (const std::size_t start : {0, 1, 7}) {
      const auto run = std::span<const BYTE>(data).subspan(start, n);
      // A fresh seed per run tests the fold from arbitrary register values, not just 0xFFFFFFFF.
      const DWORD seed = static_cast<DWORD>(rng());
      EXPECT_EQ(UpdateCRC(seed, run), bitwise(seed, run)) << n << " bytes from " << start;
    }
}

struct ParseDfuFileTest : TestDir {};

TEST_F(ParseDfuFileTest, ChecksInOrderAndSetsOutputsOnlyOnSuccess) {
  struct Row {
    const char* what;
    std::function<Bytes()> make;
    DWORD code;
    bool ids_set;  // VID, PID and Version filled in
    // Whether crc receives calculateCRC of the bytes; otherwise its sentinel must survive.
    bool crc_set;
  };
  // Builds the worked example and applies f. With fix_crc, the last four bytes are rewritten so
  // the row is judged on its intended damage, not on a CRC mismatch.
  const auto mutated = [](std::function<void(Bytes&)> f, bool fix_crc) {
    return [f, fix_crc] {
      Bytes b = WorkedExample();
      f(b);
      if (fix_crc) test::FixCrc(b);
      return b;
    };
  };
  // Codes: 0 passes, 1 signature or suffix fault, 2 version, 3 CRC. "prefix and wrong version, too
  // short" gives 2, so the version is judged before the length. A CRC failure still reports the
  // computed CRC but leaves the identifiers untouched.
  const Row rows[] = {
      {"good file", WorkedExample, 0, true, true},
      {"last four bytes changed", mutated([](Bytes& b) { b.back() ^= 0x01; }, false), 3, false, true},
      {"a data byte changed", mutated([](Bytes& b) { b[11 + 274 + 8] = 0; }, false), 3, false, true},
      {"version 2", mutated([](Bytes& b) { b[5] = 2; }, true), 2, false, false},
      {"version 0", mutated([](Bytes& b) { b[5] = 0; }, true), 2, false, false},
      {"lower-case signature", mutated([](Bytes& b) { std::memcpy(b.data(), "dfuse", 5); }, true), 1, false, false},
      {"empty file", [] { return Bytes{}; }, 1, false, false},
      {"signature only", [] { return Ascii("DfuSe"); }, 1, false, false},
      {"shorter than signature", [] { return Ascii("Dfu"); }, 1, false, false},
      {"prefix but no room for a suffix", [] { return Ascii("DfuSe\x01" "0123456789ABCDE"); }, 1, false, false},
      {"prefix and wrong version, too short", [] { return Ascii("DfuSe\x02"); }, 2, false, false},
      {"suffix signature wrong", mutated([](Bytes& b) { b[b.size() - 8] = 'X'; }, true), 1, false, false},
      {"suffix signature reversed", mutated([](Bytes& b) { std::memcpy(&b[b.size() - 8], "DFU", 3); }, true), 1,
       false, false},
      {"suffix length 17", mutated([](Bytes& b) { b[b.size() - 5] = 17; }, true), 1, false, false},
      {"suffix length 15", mutated([](Bytes& b) { b[b.size() - 5] = 15; }, true), 1, false, false},
      {"DFU release 0x0100", mutated([](Bytes& b) { b[b.size() - 10] = 0x00; }, true), 1, false, false},
      {"DFU release bytes swapped", mutated([](Bytes& b) { std::swap(b[b.size() - 10], b[b.size() - 9]); }, true),
       1, false, false},
      // The check looks at prefix and suffix only, not at the targets.
      {"targets not looked at", mutated([](Bytes& b) { b[10] = 9; }, true), 0, true, true},
  };
  for (const auto& row : rows) {
    const Bytes bytes = row.make();
    const auto file = path / "f.dfu";
    test::WriteFile(file, bytes);
    // Sentinels show which outputs a failing check leaves alone.
    WORD vid = 0xAAAA, pid = 0xBBBB, version = 0xCCCC;
    DWORD crc = 0xDDDDDDDD;
    EXPECT_EQ(ParseDFU_File(file, vid, pid, version, crc), row.code) << row.what;
    if (row.ids_set) {
      // The suffix identity fields are little-endian: version at 16 and 15 bytes from the end,
      // product ID at 14 and 13, vendor ID at 12 and 11.
      EXPECT_EQ(vid, bytes.size() > 16 ? (bytes[bytes.size() - 11] << 8 | bytes[bytes.size() - 12]) : 0) << row.what;
      EXPECT_EQ(pid, bytes[bytes.size() - 13] << 8 | bytes[bytes.size() - 14]) << row.what;
      EXPECT_EQ(version, bytes[bytes.size() - 15] << 8 | bytes[bytes.size() - 16]) << row.what;
    } else {
      EXPECT_EQ(vid, 0xAAAA) << row.what;
      EXPECT_EQ(pid, 0xBBBB) << row.what;
      EXPECT_EQ(version, 0xCCCC) << row.what;
    }
    if (row.crc_set)
      EXPECT_EQ(crc, calculateCRC(bytes)) << row.what;
    else
      EXPECT_EQ(crc, 0xDDDDDDDDu) << row.what;

    // The same verdict from the bytes as they go by, in pieces of any size.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{17}, bytes.size() + 1}) {
      TDfuFileCheck check;
      for (std::size_t at = 0; at < bytes.size(); at += piece)
        check.Add(std::span<const BYTE>(bytes).subspan(at, std::min(piece, bytes.size() - at)));
      WORD v2 = 0xAAAA, p2 = 0xBBBB, r2 = 0xCCCC;
      DWORD c2 = 0xDDDDDDDD;
      EXPECT_EQ(check.Result(v2, p2, r2, c2), row.code) << row.what << ", pieces of " << piece;
      // Outputs, sentinels included, must equal those ParseDFU_File left for the same bytes.
      EXPECT_EQ(std::tie(v2, p2, r2, c2), std::tie(vid, pid, version, crc)) << row.what << ", pieces of " << piece;
    }
  }
}

TEST_F(ParseDfuFileTest, WorkedExampleIdentity) {
  test::WriteFile(path / "f.dfu", WorkedExample());
  WORD vid = 0, pid = 0, version = 0;
  DWORD crc = 0;
  ASSERT_EQ(ParseDFU_File(path / "f.dfu", vid, pid, version, crc), 0u);
  EXPECT_EQ(vid, 0x0483);
  EXPECT_EQ(pid, 0xDF11);
  EXPECT_EQ(version, 0xFFFF);
  EXPECT_EQ(crc, 0x50457129u);
}

TEST_F(ParseDfuFileTest, UnreadableFileGivesFourteenWithIdsZeroed) {
  // A FIFO with no writer, where opening for reading could block.
  ASSERT_EQ(::mkfifo((path / "fifo.dfu").c_str(), 0600), 0);
  // Absent, a folder, and what could block or never end.
  for (const auto& p : {path / "missing.dfu", path, path / "fifo.dfu", std::filesystem::path("/dev/zero")}) {
    WORD vid = 1, pid = 2, version = 3;
    DWORD crc = 0x1234;
    // Every unreadable path gives 14; vid, pid and version are zeroed while crc keeps its value.
    EXPECT_EQ(ParseDFU_File(p, vid, pid, version, crc), 14u) << p;
    EXPECT_EQ(vid, 0);
    EXPECT_EQ(pid, 0);
    EXPECT_EQ(version, 0);
    EXPECT_EQ(crc, 0x1234u);
  }
}

}  // namespace
}  // namespace oskadi::dfuse
