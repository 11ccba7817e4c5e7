// A board's own copy of the firmware: the value and the kept bytes laid over
// the shared image, which itself never changes.
#include <gtest/gtest.h>

#include "dfuse/sector.h"
#include "ops/board_image.h"

namespace oskadi::ops {
namespace {

using dfuse::BYTE;
using dfuse::DWORD;

// An image element of size bytes, each equal to fill, starting at address.
dfuse::ImageElement Element(DWORD address, std::size_t size, BYTE fill) {
  dfuse::ImageElement e;
  e.address = address;
  e.data.assign(size, fill);
  return e;
}

// A patch of size bytes, each equal to fill, at address.
TPatch Patch(DWORD address, std::size_t size, BYTE fill) { return {address, std::vector<BYTE>(size, fill)}; }

// Elements as (address, bytes) for comparison.
std::vector<std::pair<DWORD, std::vector<BYTE>>> Shape(const dfuse::Image& image) {
  std::vector<std::pair<DWORD, std::vector<BYTE>>> out;
  for (const auto& e : image.elements) out.emplace_back(e.address, e.data);
  return out;
}

// The image's elements are deliberately out of address order, while every expected shape is
// sorted, so the result comes back ordered by address. Patch bytes over an element overwrite it.
// Bytes past an element's end or in a gap become a new element. For example, 0x1FFF:2 makes a
// 1-byte element at 0x1FFF and overwrites the first byte at 0x2000.
TEST(PatchedImage, ReplacesTheImagesBytesAndAddsWhereItHasNone) {
  dfuse::Image image;
  image.elements = {Element(0x2000, 4, 0xBB), Element(0x1000, 8, 0xAA)};
  using Bytes = std::vector<BYTE>;
  const struct {
    const char* what;
    TPatch patch;
    std::vector<std::pair<DWORD, Bytes>> shape;
  } cases[] = {
      {"inside an element", Patch(0x1002, 2, 0x11),
       {{0x1000, {0xAA, 0xAA, 0x11, 0x11, 0xAA, 0xAA, 0xAA, 0xAA}}, {0x2000, Bytes(4, 0xBB)}}},
      {"over an element's end", Patch(0x1006, 4, 0x22),
       {{0x1000, {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0x22, 0x22}}, {0x1008, Bytes(2, 0x22)}, {0x2000, Bytes(4, 0xBB)}}},
      {"where there is none", Patch(0x1800, 3, 0x33),
       {{0x1000, Bytes(8, 0xAA)}, {0x1800, Bytes(3, 0x33)}, {0x2000, Bytes(4, 0xBB)}}},
      {"across a gap", Patch(0x1FFF, 2, 0x44),
       {{0x1000, Bytes(8, 0xAA)}, {0x1FFF, Bytes(1, 0x44)}, {0x2000, {0x44, 0xBB, 0xBB, 0xBB}}}},
  };
  for (const auto& c : cases) {
    // Passes the single patch as a span of one.
    EXPECT_EQ(Shape(PatchedImage(image, {&c.patch, 1})), c.shape) << c.what;
  }
  // The shared image is as it was.
  EXPECT_EQ(Shape(image), (std::vector<std::pair<DWORD, Bytes>>{{0x2000, Bytes(4, 0xBB)}, {0x1000, Bytes(8, 0xAA)}}));
}

// The element at 0x1000 ends at 0x1008, so a patch at 0x1100 becomes a second element. The target
// then counts 2 elements and 8 + 4 = 12 bytes. The file and CRC are carried over unchanged, and
// the load's own image keeps its single element.
TEST(PatchedFirmware, IsACopyThatStillNamesItsFile) {
  TFirmwareLoad load;
  load.firmware.file = "fw.dfu";
  load.firmware.crc = 0x1234;
  auto image = std::make_shared<dfuse::Image>();
  image->elements = {Element(0x1000, 8, 0xAA)};
  load.firmware.image = image;
  load.firmware.targets = {{0, "", 1, 8}};
  const TPatch patch = Patch(0x1100, 4, 0x55);
  const auto board = PatchedFirmware(load, *image, {&patch, 1});
  EXPECT_EQ(board->firmware.file, "fw.dfu");
  EXPECT_EQ(board->firmware.crc, 0x1234u);
  EXPECT_EQ(board->firmware.image->elements.size(), 2u);
  EXPECT_EQ(board->firmware.targets[0].elements, 2u);
  EXPECT_EQ(board->firmware.targets[0].bytes, 12u);
  EXPECT_EQ(load.firmware.image->elements.size(), 1u);
}

// Ranges cover [address, address + size). The image covers 0x1000–0x10FF, so 0x0FF0:16 ends
// exactly at 0x1000 and does not overlap. 0x0FF0:17 first meets the image at 0x1000, and 0x1FFE:4
// first meets the stamp at 0x2000. Of two kept ranges, the later one is reported against the
// earlier one. Without any overlap the result is nullopt.
TEST(KeptOverlap, NamesTheFirstByteWrittenTwice) {
  const dfuse::AddressRange image[] = {{0x1000, 0x100}};
  const dfuse::AddressRange stamp{0x2000, 4};
  const struct {
    dfuse::AddressRange kept;
    std::optional<std::string> why;
  } cases[] = {
      {{0x1100, 16}, std::nullopt},  // right after the image
      {{0x0FF0, 16}, std::nullopt},  // right before it
      {{0x10F0, 32}, "--keep 0x000010F0:32 overlaps the image's bytes at 0x000010F0"},
      {{0x0FF0, 17}, "--keep 0x00000FF0:17 overlaps the image's bytes at 0x00001000"},
      {{0x1FFE, 4}, "--keep 0x00001FFE:4 overlaps --stamp at 0x00002000"},
  };
  for (const auto& c : cases) EXPECT_EQ(KeptOverlap({&c.kept, 1}, image, {&stamp, 1}), c.why) << c.kept.address;
  const dfuse::AddressRange twice[] = {{0x3000, 8}, {0x3004, 8}};
  EXPECT_EQ(KeptOverlap(twice, image, {}), "--keep 0x00003004:8 overlaps --keep 0x00003000:8");
}

// Kept bytes go back only into sectors the flash erases; the rest of the
// device the flash never touches.
TEST(KeptInErasedSectors, OnlyTheErasedSectorsParts) {
  std::vector<dfuse::TMappingsector> sectors;
  const BYTE rwe = dfuse::BIT_READABLE | dfuse::BIT_ERASABLE | dfuse::BIT_WRITEABLE;
  // Four sectors of 0x400 bytes each, starting at 0x1000, 0x1400, 0x1800 and 0x1C00, all readable,
  // erasable and writable.
  for (DWORD i = 0; i < 4; ++i) sectors.push_back({0x1000 + i * 0x400, 0, i, 0x400, rwe, 0});
  dfuse::TMapping mapping;
  mapping.NbSectors = static_cast<DWORD>(sectors.size());
  mapping.pSectors = sectors.data();
  const TDeviceMap map(&mapping, 1);
  dfuse::Image image;
  image.elements = {Element(0x1000, 0x500, 0)};  // sectors 0 and 1
  const TPatch read[] = {Patch(0x1600, 0x400, 0x77)};  // half in sector 1, half in sector 2
  // The read runs from 0x1600 to 0x19FF. Only its part in sector 1, 0x1600–0x17FF (0x200 bytes),
  // lies in a sector the image erases. The part in sector 2 is dropped.
  const auto kept = KeptInErasedSectors(map, image, read);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].address, 0x1600u);
  EXPECT_EQ(kept[0].bytes, std::vector<BYTE>(0x200, 0x77));
}

}  // namespace
}  // namespace oskadi::ops
