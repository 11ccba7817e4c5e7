#include <gtest/gtest.h>

#include "cli/escape.h"

namespace oskadi::cli {
namespace {

TEST(Escaped, MakesControlsVisibleAndKeepsText) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"STM32  BOOTLOADER", "STM32  BOOTLOADER"},
      {"two\nlines", "two\\nlines"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("nul\0x", 5), "nul\\x00x"},
      {"del\x7f", "del\\x7f"},
      {"Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac", "Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac"},  // UTF-8 stays
      {"csi\xc2\x9b" "2J", "csi\\u009b2J"},                                            // C1 control
      {"raw\x9b" "2J", "raw\\x9b2J"},                                                   // not UTF-8
      {"cut\xe2\x82", "cut\\xe2\\x82"},
      {"overlong\xc0\xaf", "overlong\\xc0\\xaf"},
      {"back\\slash", "back\\slash"},
      {"", ""},
  };
  // Since backslashes are not escaped, escaped output holds nothing left to escape.
  for (const auto& c : cases) {
    EXPECT_EQ(Escaped(c.in), c.out) << c.in;
    EXPECT_EQ(Escaped(Escaped(c.in)), c.out) << "escaping twice changes nothing more";
  }
  EXPECT_EQ(EscapedLines("first\x1b\n  second\r\n"), "first\\x1b\n  second\\r\n");
}

}  // namespace
}  // namespace oskadi::cli
