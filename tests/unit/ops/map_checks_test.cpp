// The refusal of an image that lies where the device has no memory for it:
// which address it names and how it writes the device's ranges.
#include "ops/map_checks.h"

#include <gtest/gtest.h>

#include <cstring>

namespace oskadi::ops {
namespace {

using namespace dfuse;

constexpr BYTE kAll = BIT_READABLE | BIT_ERASABLE | BIT_WRITEABLE;

// Alternate 0, named `name`: 16K sectors at 0x08000000 (writeable but for the
// third), a gap, then a 16K sector at 0x08020000.
TDeviceMap Map(const char* name) {
  std::vector<TMappingsector> sectors = {{0x08000000, 0x08000000, 0, 0x4000, kAll, 0},
                                         {0x08004000, 0x08004000, 1, 0x4000, kAll, 0},
                                         {0x08008000, 0x08008000, 2, 0x4000, BIT_READABLE, 0},
                                         {0x08020000, 0x08020000, 3, 0x4000, kAll, 0}};
  TMapping m;
  std::strncpy(m.Name, name, sizeof m.Name - 1);
  m.NbSectors = static_cast<DWORD>(sectors.size());
  m.pSectors = sectors.data();
  return TDeviceMap(&m, 1);  // copies the sectors
}

Image At(DWORD address, std::size_t size) {
  Image image;
  image.elements.push_back({address, std::vector<BYTE>(size, 0x5A)});
  return image;
}

TEST(ImageOutsideMemory, NamesTheFirstByteAtFaultAndTheRangesThatHaveTheRight) {
  const std::string writeable = ": alternate 0 (Internal Flash) is writeable at 0x08000000-0x08007FFF, 0x08020000-0x08023FFF";
  const struct {
    const char* what;
    Image image;
    DWORD operation;
    std::optional<std::string> says;
  } cases[] = {
      {"fits", At(0x08004000, 0x100), OPERATION_UPGRADE, std::nullopt},
      {"below the map", At(0x07FFFF00, 0x200), OPERATION_UPGRADE, "0x07FFFF00 is outside the device's memory" + writeable},
      {"into the gap", At(0x08023F00, 0x200), OPERATION_UPGRADE, "0x08024000 is outside the device's memory" + writeable},
      {"into a read-only sector", At(0x08007F00, 0x200), OPERATION_UPGRADE,
       "0x08008000 is in a sector that is not writeable" + writeable},
      {"read where it can be read", At(0x08008000, 0x200), OPERATION_UPLOAD, std::nullopt},
      {"read past the map", At(0x30000000, 4), OPERATION_UPLOAD,
       "0x30000000 is outside the device's memory: alternate 0 (Internal Flash) is readable at "
       "0x08000000-0x0800BFFF, 0x08020000-0x08023FFF"},
      // The image's own faults are the file's, not the device's.
      {"past 4 GiB", At(0xFFFFFFF0, 0x20), OPERATION_UPGRADE, std::nullopt},
  };
  const TDeviceMap map = Map("Internal Flash   ");
  for (const auto& c : cases) EXPECT_EQ(ImageOutsideMemory(map, c.image, c.operation), c.says) << c.what;

  Image overlapping = At(0x30000000, 0x10);
  overlapping.elements.push_back({0x30000008, std::vector<BYTE>(0x10)});
  EXPECT_EQ(ImageOutsideMemory(map, overlapping, OPERATION_UPGRADE), std::nullopt);
  EXPECT_EQ(ImageOutsideMemory(Map(""), At(0x30000000, 4), OPERATION_UPGRADE),
            "0x30000000 is outside the device's memory: alternate 0 is writeable at 0x08000000-0x08007FFF, "
            "0x08020000-0x08023FFF");
  EXPECT_EQ(ImageOutsideMemory(TDeviceMap(), At(0x30000000, 4), OPERATION_UPGRADE), std::nullopt);
}

}  // namespace
}  // namespace oskadi::ops
