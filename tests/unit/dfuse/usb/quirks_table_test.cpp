// What picks a family and a quirk row: VID:PID, bcdDevice and layout strings,
// blanks aside; and the GD32's flash size from its serial.
#include <gtest/gtest.h>

#include "dfuse/usb/quirks.h"

using namespace oskadi::dfuse;
using namespace oskadi::dfuse::usb;

namespace {

DeviceIdentity H743(WORD bcd = 0x0200, std::string flash = "@Internal Flash   /0x08000000/16*128Kg") {
  return {0x0483, 0xDF11, bcd, {flash, "@Option Bytes   /0x5200201C/01*88 e"}, "3574364C3034"};
}

TEST(QuirkTable, RowsMatchTheWholeIdentityAndOnlyIt) {
  struct Case {
    const char* what;
    DeviceIdentity id;
    const char* family;  // "" for none
    bool stuckErase;
  };
  const std::vector<Case> cases = {
      {"the H743 as its ROM sends it", H743(), "STM32H7", true},
      {"other padding of the name", H743(0x0200, "@Internal Flash /0x08000000/16*128Kg"), "STM32H7", true},
      {"another ROM revision", H743(0x0300), "", false},
      {"another map", H743(0x0200, "@Internal Flash   /0x08000000/08*128Kg"), "", false},
      {"another vendor", {0x1209, 0xDF11, 0x0200, {"@Internal Flash   /0x08000000/16*128Kg"}, ""}, "", false},
      // G0B1 and G474 share the flash string; the option bytes decide.
      {"G0B1", {0x0483, 0xDF11, 0x0200, {"@Internal Flash   /0x08000000/256*02Kg", "@Option Bytes   /0x1FFF7800/01*128 e"}, ""},
       "STM32G0", false},
      {"G474",
       {0x0483, 0xDF11, 0x0200,
        {"@Internal Flash   /0x08000000/256*02Kg", "@Option Bytes   /0x1FFF7800/01*048 e/0x1FFFF800/01*048 e"}, ""},
       "STM32G4", false},
      {"the flash string alone", {0x0483, 0xDF11, 0x0200, {"@Internal Flash   /0x08000000/256*02Kg"}, ""}, "", false},
      // An F4 map without the ROM's Device Feature target is some other firmware's.
      {"F405 without Device Feature",
       {0x0483, 0xDF11, 0x2200, {"@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg"}, ""}, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Family* f = FindFamily(c.id);
    EXPECT_EQ(f ? std::string(f->name) : std::string(), c.family);
    EXPECT_EQ(Quirks::For(c.id).Has(Quirk::kClearStuckErase), c.stuckErase);
    EXPECT_FALSE(Quirks::For(c.id, static_cast<unsigned>(Quirk::kClearStuckErase)).Has(Quirk::kClearStuckErase));
  }
}

TEST(QuirkTable, EveryRowHasAReasonAndNamesItsPart) {
  for (const auto& row : QuirkTable()) {
    const std::string text = Quirks::Text(row);
    EXPECT_EQ(text.rfind(std::string(row.part) + ": ", 0), 0u) << text;
    EXPECT_GT(std::string(row.reason).size(), 20u) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  }
}

TEST(QuirkTable, AGd32sFlashComesFromItsSerial) {
  const auto gd32 = [](std::string serial) {
    return DeviceIdentity{0x28E9, 0x0189, 0x1000, {"@Internal Flash  /0x08000000/512*002Kg"}, std::move(serial)};
  };
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"3CBJ", "@Internal Flash  /0x08000000/128*001Kg"},
      {"3C8J", "@Internal Flash  /0x08000000/064*001Kg"},
      {"3C6J", "@Internal Flash  /0x08000000/032*001Kg"},
      {"3C4J", "@Internal Flash  /0x08000000/016*001Kg"},
      {"3CZJ", std::nullopt},  // an unknown letter: the device's own map stands
      {"3C", std::nullopt},
  };
  for (const auto& [serial, want] : cases) {
    SCOPED_TRACE(serial);
    const auto id = gd32(serial);
    EXPECT_EQ(Quirks::For(id).CorrectedLayout(id, 0), want);
    EXPECT_EQ(Quirks::For(id).CorrectedLayout(id, 1), std::nullopt);  // the option bytes are right
  }
  // Not a GD32: nothing to correct.
  DeviceIdentity st = gd32("3CBJ");
  st.vid = 0x0483;
  EXPECT_EQ(Quirks::For(st).CorrectedLayout(st, 0), std::nullopt);
}

}  // namespace
