// The option-byte tables against blocks written out by hand from the
// reference manuals: each family's factory block, what it decodes to, and
// the bytes one change makes (complements included).
#include "ops/option_bytes.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "dfuse/usb/quirks.h"

namespace oskadi::ops::option_bytes {
namespace {

// Turns space-separated hex pairs into bytes, so "AA 55" gives {0xAA, 0x55}. Spaces are skipped
// one at a time and everything else is read two characters at a time, so each byte must be written
// as exactly two digits. A non-zero size then pads with 0x00 or cuts the block to that length,
// which lets a table leave out its zero tail.
Block Hex(const std::string& text, std::size_t size = 0) {
  Block b;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    b.push_back(static_cast<std::uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  if (size) b.resize(size, 0x00);
  return b;
}

// Gives n copies of s, each followed by a space, so Repeat("FF 00", 2) is "FF 00 FF 00 ". Hex
// skips the trailing space, so the result can be joined directly before more pairs.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s + " ";
  return out;
}

// Holds one family's expectations: the part name LayoutFor looks up, its whole reset block, the
// texts some fields must decode to, one NAME=VALUE change, and the byte offsets that change alters
// with their new values. Any byte not listed in changed must come out as it went in.
struct Row {
  const char* part;
  Block reset;
  std::vector<std::pair<const char*, const char*>> decoded;  // a selection of fields
  const char* change;
  std::map<std::size_t, std::uint8_t> changed;  // the bytes the change makes differ
};

// Six pairs of FF then 00, twelve bytes in all; the F0/F1-style rows put it after their first four
// bytes, giving a sixteen-byte block.
const std::string kFree = Repeat("FF 00", 6);   // DATA and WRP bytes at their reset, with complements
const std::string kUnset = Repeat("FF FF FF FF 00 00 00 00", 7);

// Each block is compared whole against layout->reset, so it must be exactly the layout's size. In
// the F072 row, WDG_SW=0 turns byte 2 from 0xFF to 0xFE and byte 3 from 0x00 to 0x01, its
// complement. The H743 row instead expects the same byte at offsets 0 and 4, and the U585 row
// changes a single byte.
std::vector<Row> Rows() {
  return {
      {"STM32F072", Hex("AA 55 FF 00 " + kFree),
       {{"RDP", "0xAA (level 0)"}, {"WDG_SW", "1"}, {"nRST_STOP", "1"}, {"nBOOT1", "1"}, {"WRP3", "0xFF"}},
       "WDG_SW=0", {{2, 0xFE}, {3, 0x01}}},
      {"APM32F072", Hex("AA 55 FF 00 " + kFree), {{"RDP", "0xAA (level 0)"}, {"DATA1", "0xFF"}}, "DATA1=0x12",
       {{6, 0x12}, {7, 0xED}}},
      {"STM32F303", Hex("AA 55 FF 00 " + kFree), {{"SRAM_PE", "1"}, {"VDDA_MONITOR", "1"}}, "nBOOT1=0",
       {{2, 0xEF}, {3, 0x10}}},
      {"STM32F105/F107", Hex("A5 5A FF 00 " + kFree), {{"RDP", "0xA5 (level 0)"}, {"nRST_STDBY", "1"}}, "RDP=0",
       {{0, 0x00}, {1, 0xFF}}},
      {"GD32VF103", Hex("A5 5A FF 00 " + kFree), {{"SPC", "0xA5 (level 0)"}, {"nWDG_HW", "1"}, {"WP0", "0xFF"}},
       "WP0=0xFE", {{8, 0xFE}, {9, 0x01}}},
      {"AT32F415", Hex("A5 5A FF 00 " + kFree + Repeat("FF 00", 8)), {{"FAP", "0xA5 (level 0)"}, {"EPP3", "0xFF"}},
       "nSTDBY_RST=0", {{2, 0xFB}, {3, 0x04}}},
      {"STM32F405/F407", Hex("EF AA 10 55 FF FF FF FF FF 0F 00 F0 FF FF FF FF"),
       {{"RDP", "0xAA (level 0)"},
        {"BOR_LEV", "3"},
        {"WDG_SW", "1"},
        {"nRST_STOP", "1"},
        {"nRST_STDBY", "1"},
        {"nWRP", "0xFFF"}},
       "BOR_LEV=1", {{0, 0xE7}, {2, 0x18}}},
      {"STM32F411", Hex("EF AA 10 55 FF FF FF FF FF 0F 00 F0 FF FF FF FF"), {{"nWRP", "0xFF"}, {"SPRMOD", "0"}},
       "nWRP=0xFE", {{8, 0xFE}, {10, 0x01}}},
      {"STM32F429",
       Hex("FF FF FF FF FF FF FF FF FF 0F 00 F0 FF FF FF FF EF AA 10 55 FF FF FF FF FF 0F 00 F0 FF FF FF FF"),
       {{"RDP", "0xAA (level 0)"}, {"BFB2", "0"}, {"DB1M", "0"}, {"nWRP", "0xFFF"}, {"nWRP_B2", "0xFFF"}}, "BFB2=1",
       {{16, 0xFF}, {18, 0x00}}},
      {"STM32F746",
       Hex("FF AA 00 55 FF FF FF FF FF C0 00 3F FF FF FF FF 80 00 7F FF FF FF FF FF 40 00 BF FF FF FF FF FF"),
       {{"BOR_LEV", "3"}, {"IWDG_STOP", "1"}, {"IWDG_STDBY", "1"}, {"nWRP", "0xFF"}, {"BOOT_ADD0", "0x0080"},
        {"BOOT_ADD1", "0x0040"}},
       "BOOT_ADD0=0x2000", {{16, 0x00}, {17, 0x20}, {18, 0xFF}, {19, 0xDF}}},
      {"STM32H743",
       Hex("F0 AA 07 00 F0 AA 07 00 00 00 00 00 " + Repeat("FF 00 00 00", 6) + "00 08 F0 1F 00 08 F0 1F", 88),
       {{"RDP", "0xAA (level 0)"}, {"BOR_LEV", "0"}, {"IWDG1_SW", "1"}, {"FZ_IWDG_SDBY", "1"}, {"SECURITY", "0"},
        {"WRPSN1", "0xFF"}, {"PROT_AREA_START1", "0x0FF"}, {"BOOT_ADD0", "0x0800"}, {"BOOT_ADD1", "0x1FF0"}},
       "BOR_LEV=2", {{0, 0xF8}, {4, 0xF8}}},
      {"STM32H7A3",
       Hex("F0 AA 07 00 F0 AA 07 00 00 00 00 00 " + Repeat("FF 00 00 00", 4) + Repeat("FF FF FF FF", 2) +
               "00 08 F0 1F 00 08 F0 1F",
           297),
       {{"RDP", "0xAA (level 0)"}, {"WRPSGN1", "0xFFFFFFFF"}, {"BOOT_ADD1", "0x1FF0"}}, "BOOT_ADD0=0x0801",
       {{0x24, 0x01}, {0x28, 0x01}}},
      {"STM32L476",
       Hex("AA F8 EF FF 55 07 10 00 FF FF FF FF 00 00 00 00 00 00 FF 0F FF FF 00 F0 " +
           Repeat("FF FF 00 FF 00 00 FF 00", 2) + Repeat("FF FF FF FF 00 00 00 00", 2) +
           "00 00 FF FF FF FF 00 00 " + Repeat("FF FF 00 FF 00 00 FF 00", 2)),
       {{"RDP", "0xAA (level 0)"}, {"BOR_LEV", "0"}, {"nRST_SHDW", "1"}, {"BFB2", "0"}, {"DUALBANK", "1"},
        {"SRAM2_RST", "1"}, {"PCROP_RDP", "0"}, {"WRP1A_STRT", "0xFF"}, {"WRP2B_END", "0x00"}},
       "BOR_LEV=4", {{1, 0xFC}, {5, 0x03}}},
      {"STM32G0B1",
       Hex("AA FE FF FF 55 01 00 00 FF 01 00 00 00 FE FF FF 00 00 00 00 FF FF FF FF " +
           Repeat("7F 00 00 00 80 FF FF FF", 2) + "FF 01 00 00 00 FE FF FF 00 00 00 00 FF FF FF FF " + kUnset +
           "00 00 00 00 FF FF FF FF FF FF FF FF 00 00 00 00"),
       {{"RDP", "0xAA (level 0)"}, {"BORR_EN", "0"}, {"BORF_LEV", "3"}, {"nBOOT_SEL", "1"}, {"NRST_MODE", "3"},
        {"PCROP1A_STRT", "0x1FF"}, {"WRP1A_STRT", "0x7F"}, {"SEC_SIZE", "0x00"}},
       "nBOOT_SEL=0", {{3, 0xFE}, {7, 0x01}}},
      {"STM32G474",
       Hex("AA F8 EF FF 55 07 10 00 FF FF FF FF 00 00 00 00 00 00 FF 7F FF FF 00 80 " +
           Repeat("FF FF 00 FF 00 00 FF 00", 2) + "00 FF 00 FF FF 00 FF 00 " + Repeat("FF FF FF FF 00 00 00 00", 2) +
           "00 00 FF FF FF FF 00 00 " + Repeat("FF FF 00 FF 00 00 FF 00", 2) + "00 FF FF FF FF 00 00 00"),
       {{"RDP", "0xAA (level 0)"}, {"DBANK", "1"}, {"nSWBOOT0", "1"}, {"nBOOT0", "1"}, {"NRST_MODE", "3"},
        {"WRP1A_STRT", "0x7F"}, {"SEC_SIZE1", "0x00"}, {"SEC_SIZE2", "0x00"}},
       "nSWBOOT0=0", {{3, 0xFB}, {7, 0x04}}},
      {"STM32WB55",
       Hex("AA 71 FF 0D 55 8E 00 F2 FF 01 00 00 00 FE FF FF 00 00 00 00 FF FF FF FF " +
           Repeat("FF 00 00 00 00 FF FF FF", 2) + "FF 01 00 00 00 FE FF FF 00 00 00 00 FF FF FF FF " + kUnset +
           "FF 00 00 00 00 FF FF FF FF FF FF FF 00 00 00 00"),
       {{"RDP", "0xAA (level 0)"}, {"ESE", "1"}, {"BOR_LEV", "0"}, {"nBOOT0", "1"}, {"SRAM2_RST", "0"},
        {"SFSA", "0xFF"}},
       "BOR_LEV=1", {{1, 0x73}, {5, 0x8C}}},
      {"STM32U585",
       Hex("AA F8 EF 1F 7F 00 00 08 7F 00 F9 0B 7C 00 00 0C 7F 00 00 00 00 00 00 00 " + Repeat("7F 00 00 00", 3) +
               "00 00 00 00 7F 00 00 00 7F 00 00 00",
           64),
       {{"RDP", "0xAA (level 0)"}, {"TZEN", "0"}, {"nBOOT0", "1"}, {"NSBOOTADD0", "0x0100000"},
        {"NSBOOTADD1", "0x017F200"}},
       "RDP=0x55", {{0, 0x55}}},
      {"STM32L072/L073", Hex("AA 00 55 FF 70 80 8F 7F " + Repeat("00 00 FF FF", 6)),
       {{"RDP", "0xAA (level 0)"}, {"WPRMOD", "0"}, {"BOR_LEV", "0"}, {"WDG_SW", "1"}, {"nBOOT1", "1"},
        {"WRPROT1[15:0]", "0x0000"}},
       "BOR_LEV=9", {{4, 0x79}, {6, 0x86}}},
      {"STM32L151", Hex("AA 00 55 FF 70 00 8F FF " + Repeat("00 00 FF FF", 6)),
       {{"IWDG_SW", "1"}, {"nRST_STDBY", "1"}, {"WRPROT2[31:16]", "0x0000"}}, "WRPROT1[31:16]=0x8000",
       {{13, 0x80}, {15, 0x7F}}},
  };
}

// For each row this checks that the layout exists and its reset block matches the row. That block
// must have no broken complement pairs and read as level 0, and Text of each listed field's Get
// value must match the row. Applying the parsed change must alter only the listed bytes. The last
// check reads the field back from the changed block, so Apply and Get must agree on where the
// field lies.
TEST(OptionBytes, EachFamilyDecodesItsFactoryBlockAndChangesOneField) {
  for (const Row& row : Rows()) {
    SCOPED_TRACE(row.part);
    const Layout* layout = LayoutFor(row.part);
    ASSERT_NE(layout, nullptr);
    // ASSERT rather than EXPECT here: the offsets in changed and every field read assume a block
    // of the layout's size, and a mismatch ends the test at once.
    ASSERT_EQ(row.reset.size(), layout->size);
    EXPECT_EQ(layout->reset, row.reset);
    EXPECT_TRUE(BrokenComplements(*layout, row.reset).empty());
    EXPECT_EQ(ProtectionLevel(*layout, row.reset), Level::k0);
    for (const auto& [name, text] : row.decoded) {
      const Field* f = FindField(*layout, name);
      ASSERT_NE(f, nullptr) << name;
      EXPECT_EQ(Text(*layout, *f, Get(*f, row.reset)), text) << name;
    }

    const ParsedChange change = ParseChange(*layout, row.change);
    ASSERT_TRUE(change.change) << change.error;
    const Block changed = Apply(*layout, row.reset, {*change.change});
    Block expected = row.reset;
    // Starts from the reset block and overwrites only the listed offsets, so any other byte Apply
    // touches makes the comparison fail.
    for (const auto& [at, byte] : row.changed) expected[at] = byte;
    EXPECT_EQ(changed, expected);
    EXPECT_EQ(Get(*change.change->field, changed), change.change->value);
  }
}

// Asks for a layout under each part name in the USB quirks' family table, so a family added there
// without an option-byte table fails here. STM32H563 is the only exemption.
TEST(OptionBytes, EveryKnownFamilyWithAnOptionTargetHasATable) {
  // The H563's ROM is recorded with its flash setting only.
  for (const auto& family : dfuse::usb::FamilyTable())
    if (std::string(family.part) != "STM32H563") EXPECT_NE(LayoutFor(family.part), nullptr) << family.part;
}

// Clearing nRST_STOP flips bit 6 of byte 0 (0xF2 to 0xB2) and sets the same bit in its complement,
// byte 2 (0x0D to 0x4D). Every other bit must come back exactly as given, including the reserved
// ones that are not at their defaults.
TEST(OptionBytes, ReservedBitsAndBytesStayAsRead) {
  const Layout& f4 = *LayoutFor("STM32F405/F407");
  // Reserved: USER bits 0, 1 and 4, bytes 4-7 and 12-15.
  Block block = Hex("F2 AA 0D 55 12 34 56 78 FF 0F 00 F0 9A BC DE F0");
  const Block out = Apply(f4, block, {{FindField(f4, "nRST_STOP"), 0}});
  EXPECT_EQ(out, Hex("B2 AA 4D 55 12 34 56 78 FF 0F 00 F0 9A BC DE F0"));
}

// Writes each RDP value into the reset block with Apply, then checks both the level
// ProtectionLevel derives and the text shown for the value. On the F4, 0xAA is level 0 and 0xCC is
// level 2, and any other byte is level 1. The F105/F107 has no level 2, so 0xCC is level 1 there,
// and the U585 reads 0x55 as level 0.5.
TEST(OptionBytes, ReadProtectionLevels) {
  const Layout& f4 = *LayoutFor("STM32F405/F407");
  const Layout& f1 = *LayoutFor("STM32F105/F107");
  const Layout& u5 = *LayoutFor("STM32U585");
  const struct {
    const Layout* layout;
    std::uint32_t rdp;
    Level level;
    const char* text;
  } cases[] = {
      {&f4, 0xAA, Level::k0, "0xAA (level 0)"}, {&f4, 0xCC, Level::k2, "0xCC (level 2)"},
      {&f4, 0x00, Level::k1, "0x00 (level 1)"}, {&f4, 0x55, Level::k1, "0x55 (level 1)"},
      {&f1, 0xA5, Level::k0, "0xA5 (level 0)"}, {&f1, 0xCC, Level::k1, "0xCC (level 1)"},  // no level 2 there
      {&u5, 0x55, Level::k05, "0x55 (level 0.5)"},
  };
  for (const auto& c : cases) {
    // The protection field is found by the name the layout records, since other tables call it SPC
    // or FAP instead of RDP.
    const Field* rdp = FindField(*c.layout, c.layout->protection.field);
    const Block block = Apply(*c.layout, c.layout->reset, {{rdp, c.rdp}});
    EXPECT_EQ(ProtectionLevel(*c.layout, block), c.level) << c.text;
    EXPECT_EQ(Text(*c.layout, *rdp, c.rdp), c.text);
  }
}

// Each bad assignment must fail with an error containing the listed fragment. An unknown name
// lists the layout's fields, and an out-of-range or non-numeric value gives the valid range. RDP
// describes its levels instead of a range, and text with no name before '=' is refused as not
// NAME=VALUE.
TEST(OptionBytes, WrongAssignmentsSayWhatIsValid) {
  const Layout& f4 = *LayoutFor("STM32F405/F407");
  const struct {
    const char* text;
    const char* error_part;
  } cases[] = {
      {"BOR_LEVEL=1", "has no option field BOR_LEVEL; its fields: RDP, BOR_LEV, WDG_SW"},
      {"BOR_LEV=4", "valid: 0 to 3"},
      {"BOR_LEV=two", "valid: 0 to 3"},
      {"nWRP=0x1000", "valid: 0 to 0xFFF"},
      {"RDP=0x100", "0xAA (level 0), 0xCC (level 2, permanent), any other byte (level 1)"},
      {"RDP", "is not NAME=VALUE"},
      {"=1", "is not NAME=VALUE"},
  };
  for (const auto& c : cases) {
    const ParsedChange p = ParseChange(f4, c.text);
    EXPECT_FALSE(p.change) << c.text;
    EXPECT_NE(p.error.find(c.error_part), std::string::npos) << c.text << ": " << p.error;
  }
  // Names match regardless of case and values accept a 0x prefix, so bor_lev=0x2 resolves to
  // BOR_LEV with value 2.
  const ParsedChange lower = ParseChange(f4, "bor_lev=0x2");
  ASSERT_TRUE(lower.change) << lower.error;
  EXPECT_STREQ(lower.change->field->name, "BOR_LEV");
  EXPECT_EQ(lower.change->value, 2u);
}

// Byte 3 set to 0xFF while byte 2 keeps its reset 0xFF breaks exactly one pair, and the message
// names both offsets.
TEST(OptionBytes, BrokenComplementsAreNamed) {
  const Layout& f0 = *LayoutFor("STM32F072");
  Block block = f0.reset;
  block[3] = 0xFF;  // nUSER no longer complements USER
  const auto broken = BrokenComplements(f0, block);
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_EQ(broken[0], "byte 3 is not the complement of byte 2");
}

}  // namespace
}  // namespace oskadi::ops::option_bytes
