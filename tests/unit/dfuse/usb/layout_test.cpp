/*
 * Checks that a layout string becomes a name and a flat list of sectors. Each zone is an address
 * followed by comma-separated count*size groups, laid end to end from that address. A string that
 * parses gives its trimmed name and sectors. One that fails keeps the name but no sectors.
 * FindSector then looks up an address in the result.
 */
#include <gtest/gtest.h>

#include "dfuse/usb/layout.h"

using namespace oskadi::dfuse;
using namespace oskadi::dfuse::usb;

namespace {

struct Group {
  DWORD first;
  DWORD count;
  DWORD size;
  BYTE type;
};

// Expands each group into count sectors of equal size, laid back to back from first. For example,
// {0x08000000, 4, 16384} gives 0x08000000, 0x08004000, 0x08008000 and 0x0800C000.
std::vector<LayoutSector> Expand(std::initializer_list<Group> groups) {
  std::vector<LayoutSector> out;
  for (const auto& g : groups)
    for (DWORD i = 0; i < g.count; ++i) out.push_back({g.first + i * g.size, g.size, g.type});
  return out;
}

struct Good {
  const char* text;
  const char* name;
  std::vector<LayoutSector> sectors;
};

// In these cases K multiplies by 1024 and M by 1048576, while B or no unit means bytes. The access
// letters a to g give types 1 to 7. A group continues where the one before it ended, so 3*10 bytes
// at 0 put the next sector at 30. A new zone restarts at its own address.
TEST(MemoryLayout, DecodesEveryForm) {
  const Good cases[] = {
      {"@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg", "Internal Flash",
       Expand({{0x08000000, 4, 16384, 7}, {0x08010000, 1, 65536, 7}, {0x08020000, 7, 131072, 7}})},
      {"@Option Bytes  /0x1FFFC000/01*016 e", "Option Bytes", Expand({{0x1FFFC000, 1, 16, 5}})},
      {"@OTP Memory /0x1FFF7800/01*512 e,01*016 e", "OTP Memory",
       Expand({{0x1FFF7800, 1, 512, 5}, {0x1FFF7A00, 1, 16, 5}})},
      {"@Internal Flash  /0x08000000/128*002Kg", "Internal Flash", Expand({{0x08000000, 128, 2048, 7}})},
      {"@Bank A /0x08000000/8*128Kg/0x08100000/8*128Kg", "Bank A",
       Expand({{0x08000000, 8, 131072, 7}, {0x08100000, 8, 131072, 7}})},
      {"@Big/0x90000000/2*1Mc", "Big", Expand({{0x90000000, 2, 1048576, 3}})},
      {"@Bytes/0x0/3*10Ba,1*1Bb,1*1Bd,1*1Bf", "Bytes",
       Expand({{0, 3, 10, 1}, {30, 1, 1, 2}, {31, 1, 1, 4}, {32, 1, 1, 6}})},
      {"@X/0x20000000/12*001a", "X", Expand({{0x20000000, 12, 1, 1}})},   // no unit: bytes
      {"@Trailing /0x08000000/2*1Kg   ", "Trailing", Expand({{0x08000000, 2, 1024, 7}})},
      {"@Flash", "Flash", {}},                                          // no zones
      {"@X /0x08000000", "X", {}},                                      // a zone with no groups
      {"@Top/0xFFFFF000/1*4Kg", "Top", Expand({{0xFFFFF000, 1, 4096, 7}})},  // ends exactly at 4 GiB
      {"Plain name", "Plain name", {}},                                 // not a DfuSe layout
      {"", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = ParseMemoryLayout(c.text);
    EXPECT_TRUE(r.Ok()) << r.error;
    EXPECT_EQ(r.layout.name, c.name);
    EXPECT_EQ(r.layout.sectors, c.sectors);
  }
}

// Each string has one flaw, and the whole parse is refused, so even groups before the flaw are not
// kept. In the last case, 4*16K from 0x08000000 ends at 0x08010000, past the second zone's start
// at 0x08008000.
TEST(MemoryLayout, RefusesMalformedStringsButKeepsTheName) {
  const char* cases[] = {
      "@X/0x08000000/2*016",           // no access letter
      "@X/0x08000000/2*16Kh",          // unknown access letter
      "@X/0x08000000/2*16Gg",          // unknown unit
      "@X/08000000/2*16Kg",            // address without 0x
      "@X/0x/2*16Kg",                  // address without digits
      "@X/0x123456789/1*1Kg",          // address above 32 bits
      "@X/0xFFFFF000/2*4Kg",           // runs past 4 GiB
      "@X/0x0/5000000*1Mg",            // count x size overflows
      "@X/0x0/1*4096Mg",               // one sector of 4 GiB
      "@X/0x0/99999999999*1Kg",        // count beyond 32 bits
      "@X/0x0/100000*1Bg",             // more sectors than any device has
      "@X/0x0/*1Kg",                   // no count
      "@X/0x0/2x1Kg",                  // no '*'
      "@X/0x0/2*Kg",                   // no size
      "@X/0x0/1*0Kg",                  // empty sector
      "@X/0x0/2*1Kg;",                 // junk after a group
      "@X/0x08000000/4*16Kg/0x08008000/1*16Kg",  // zones overlap
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    const auto r = ParseMemoryLayout(text);
    EXPECT_FALSE(r.Ok());
    EXPECT_EQ(r.layout.name, "X");
    EXPECT_TRUE(r.layout.sectors.empty());
  }
}

TEST(MemoryLayout, FindsTheSectorOfAnAddress) {
  const auto r = ParseMemoryLayout("@F/0x08000000/2*16Kg/0x1FFF0000/1*16 e");
  ASSERT_TRUE(r.Ok());
  // 0x08007FFF is the last byte of the second 16K sector, and 0x08008000 lies past both. The 'e'
  // letter gives a sector that can be read and written but not erased.
  EXPECT_EQ(FindSector(r.layout, 0x08000000)->address, 0x08000000u);
  EXPECT_EQ(FindSector(r.layout, 0x08007FFF)->address, 0x08004000u);
  EXPECT_EQ(FindSector(r.layout, 0x08008000), nullptr);
  const auto* ob = FindSector(r.layout, 0x1FFF000F);
  ASSERT_NE(ob, nullptr);
  EXPECT_TRUE(ob->Readable());
  EXPECT_TRUE(ob->Writeable());
  EXPECT_FALSE(ob->Erasable());
}

}  // namespace
