/*
 * Checks the sector-map window and its two helpers. Humanize turns a byte count into text, and
 * Get_a_Bit reads one bit of a value. TSectorForm::SetSectorMapping fills a seven-column table
 * with one row per sector, showing the sector's number, address range, size and rights.
 */
#include "device/sector_form.h"

#include <gtest/gtest.h>

#include <QTableWidget>

namespace oskadi::device {
namespace {

// Sizes that divide evenly by 1024 print as KB and all others as bytes, so 0 gives "0 KB", 1048576
// stays "1024 KB" and 0xFFFFFFFF prints in bytes.
TEST(Humanize, WholeKilobytesOrBytes) {
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0, "0 KB"},       {1000, "1000 B"},      {1536, "1536 B"},         {1024, "1 KB"},
      {16384, "16 KB"},  {131072, "128 KB"},    {1048576, "1024 KB"},     {0xFFFFFFFF, "4294967295 B"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(Humanize(bytes).toStdString(), text) << bytes;
}

TEST(GetABit, CountsFromTheLeastSignificant) {
  EXPECT_TRUE(Get_a_Bit(0x01, 0));
  EXPECT_FALSE(Get_a_Bit(0x01, 1));
  EXPECT_TRUE(Get_a_Bit(0x80, 7));
  // Index 8 lies past the eight bits of 0xFF, so the result is false.
  EXPECT_FALSE(Get_a_Bit(0xFF, 8));
}

// End address is start + size - 1, so 0x08004000 + 1000 - 1 = 0x080043E7. The expected rows map
// the rights this way: bit 0 is readable, bit 2 writable and bit 1 erasable. So 0x03 reads True,
// False, True and 0x05 reads True, True, False.
TEST(SectorForm, RowsShowAddressesSizesAndRightsAndKeepTheirOwnCopy) {
  std::vector<dfuse::TMappingsector> sectors = {
      {0x08000000, 0, 0, 16384, 0x07, 0},
      {0x08004000, 0, 1, 1000, 0x03, 0},
      {0x08010000, 0, 4, 131072, 0x05, 0},
      {0xFFFFF000, 0, 9, 8192, 0x00, 0},  // the end wraps around modulo 2^32
  };
  dfuse::TMapping m;
  m.NbSectors = static_cast<dfuse::DWORD>(sectors.size());
  m.pSectors = sectors.data();
  TSectorForm form;
  form.SetSectorMapping(m);
  sectors.clear();  // a refresh of the device list must not reach the open window
  form.show();
  const QStringList expected[] = {
      {"0", "0x08000000", "0x08003FFF", "16 KB", "True", "True", "True"},
      {"1", "0x08004000", "0x080043E7", "1000 B", "True", "False", "True"},
      {"4", "0x08010000", "0x0802FFFF", "128 KB", "True", "True", "False"},
      {"9", "0xFFFFF000", "0x00000FFF", "8 KB", "False", "False", "False"},
  };
  auto* table = form.sectorMap();
  ASSERT_EQ(table->rowCount(), 4);
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 7; ++c) EXPECT_EQ(table->item(r, c)->text(), expected[r][c]) << r << "," << c;
  EXPECT_EQ(form.windowTitle(), "Mapping");
  for (int c = 0; c < 7; ++c)
    EXPECT_EQ(table->horizontalHeaderItem(c)->text(),
              QStringList({"Sector Num", "Start Address", "End Address", "Size", "Readable", "Writable", "Erasable"})[c]);
}

// With a mapping left at its defaults, the table has no rows.
TEST(SectorForm, TargetWithoutSectorsShowsAnEmptyList) {
  dfuse::TMapping m;
  TSectorForm form;
  form.SetSectorMapping(m);
  form.show();
  EXPECT_EQ(form.sectorMap()->rowCount(), 0);
}

}  // namespace
}  // namespace oskadi::device
