// The line's per-board data: how a value becomes bytes, how the options
// read, and a counter file's notation kept across takes.
#include <gtest/gtest.h>

#include "cli/board_data.h"
#include "platform/file_error.h"
#include "tests/support/test_dir.h"

namespace oskadi::cli {
namespace {

using Bytes = std::vector<dfuse::BYTE>;

// Numbers are written little-endian in the field's size, e.g. 1000 = 0x03E8 gives E8 03 00 00, and
// shorter text is filled with zeros; nullopt marks a refusal.
TEST(EncodeStamp, WritesEachFormatAndRefusesWhatDoesNotFit) {
  using Kind = TStampFormat::Kind;
  // Each format is a kind and a field size in bytes.
  const TStampFormat u32{Kind::kU32le, 4}, u64{Kind::kU64le, 8}, text4{Kind::kText, 4}, bytes3{Kind::kBytes, 3};
  const struct {
    TStampFormat format;
    std::string value;
    std::optional<Bytes> bytes;
  } cases[] = {
      {u32, "1000", Bytes{0xE8, 0x03, 0, 0}},
      {u32, "0xDEADBEEF", Bytes{0xEF, 0xBE, 0xAD, 0xDE}},
      {u32, "4294967296", std::nullopt},  // 2^32
      {u32, "-1", std::nullopt},
      {u32, "12ab", std::nullopt},
      {u64, "0x0102030405060708", Bytes{8, 7, 6, 5, 4, 3, 2, 1}},
      {u64, "18446744073709551616", std::nullopt},  // 2^64
      {text4, "AB", Bytes{'A', 'B', 0, 0}},
      {text4, "ABCD", Bytes{'A', 'B', 'C', 'D'}},
      {text4, "ABCDE", std::nullopt},
      {text4, "A\tB", std::nullopt},
      {bytes3, "0A:0B:0C", Bytes{0x0A, 0x0B, 0x0C}},
      {bytes3, "0x0b0c", Bytes{0, 0x0B, 0x0C}},  // a number: zero-filled in front
      {bytes3, "abc", Bytes{0, 0x0A, 0xBC}},
      {bytes3, "01020304", std::nullopt},
      {bytes3, "0g", std::nullopt},
      {bytes3, "", std::nullopt},
  };
  // Beyond the bytes, each case checks that why is filled exactly when EncodeStamp refuses and
  // stays empty when it succeeds.
  for (const auto& c : cases) {
    std::string why;
    const auto got = EncodeStamp(c.format, c.value, &why);
    EXPECT_EQ(got, c.bytes) << c.value;
    EXPECT_EQ(why.empty(), c.bytes.has_value()) << c.value << ": " << why;
  }
}

// The refused stamps include a missing kind, an unknown kind, text sizes 0 and 257, and 4 bytes
// from 0xFFFFFFFE, which would end past 0xFFFFFFFF.
TEST(BoardOptions, MalformedOnesAreUsageErrors) {
  for (const char* bad : {"0x08000000", "0x08000000:u16le", "0x08000000:text:0", "0x08000000:bytes:x",
                                "0xFFFFFFFE:u32le", "nowhere:u32le", "0x08000000:text:257"})
    EXPECT_THROW(ParseStamp(bad), UsageError) << bad;
  EXPECT_EQ(ParseStamp("0x0800C000:text:12").format.size, 12u);
  // ParseKeep reads an address and a size; a missing or zero size, a word for a size, and 2 bytes
  // from 0xFFFFFFFF are all refused.
  for (const char* bad : {"0x08000000", "0x08000000:0", "0xFFFFFFFF:2", "0x08000000:ten"})
    EXPECT_THROW(ParseKeep(bad), UsageError) << bad;
  EXPECT_EQ(ParseKeep("0x0800C000:0x100").size, 0x100u);
  // Each argument set is a combination that FromArgs rejects as a whole; a failure prints only its
  // first two words, which is enough to tell the sets apart.
  for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
           {"--stamp", "0x08000000:u32le"},
           {"--stamp-from", "command:true"},
           {"--stamp", "0x08000000:u32le", "--stamp-from", "file:x"},
           {"--stamp", "0x08000000:u32le", "--stamp-from", "command:true", "--stamp-step", "2"},
       }) {
    const Args args(argv, {}, {kStampOption, kStampFromOption, kStampStepOption, kKeepOption});
    EXPECT_THROW(TBoardData::FromArgs(args), UsageError) << argv[0] << " " << argv[1];
  }
  // A counter file that does not exist fails as a FileError rather than a UsageError, so the file
  // is looked at while the options are read.
  const Args missing({"--stamp", "0x08000000:u32le", "--stamp-from", "counter:/no/such/counter"}, {},
                     {kStampOption, kStampFromOption});
  EXPECT_THROW(TBoardData::FromArgs(missing), platform::FileError);
}

struct Counter : TestDir {};

// The counter keeps the notation it was written in; a counter that cannot
// move on gives nothing and is left as it was.
TEST_F(Counter, MovesOnInItsOwnNotation) {
  // One file serves every case; WriteWhole replaces its contents before each.
  const auto file = path / "counter";
  const struct {
    std::string before, step;
    std::vector<std::string> taken;
    std::string after;
  } cases[] = {
      {"7\n", "1", {"7", "8"}, "9\n"},
      {"0x00fe", "3", {"0x00fe", "0x0101"}, "0x0104\n"},
      {"0xFFFFFFFFFFFFFFFE", "1", {"0xFFFFFFFFFFFFFFFE"}, "0xFFFFFFFFFFFFFFFF\n"},
      {"twelve", "1", {}, "twelve"},
  };
  for (const auto& c : cases) {
    WriteWhole(file, c.before);
    const auto source = MakeStampSource("counter:" + file.string(), std::stoull(c.step));
    std::vector<std::string> taken;
    std::string why;
    // Two takes per case, whatever the counter holds.
    for (int i = 0; i < 2; ++i)
      if (const auto v = source->Take("", "", &why)) taken.push_back(*v);
    EXPECT_EQ(taken, c.taken) << c.before;
    EXPECT_EQ(ReadWhole(file), c.after) << c.before;
    // When fewer than two values came, why must say what stopped the counter.
    if (c.taken.size() < 2) {
      EXPECT_FALSE(why.empty()) << c.before;
    }
  }
}

}  // namespace
}  // namespace oskadi::cli
