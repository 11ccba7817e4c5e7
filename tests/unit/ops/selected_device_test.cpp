/*
 * Checks that TDeviceMap copies a layer's alternates and sector arrays into storage of its own. A
 * map built from a LayerMap must stay readable after that LayerMap is destroyed. Copies and
 * assignments must hold their sectors at other addresses, while a move must hand over the same
 * array. ExpectOwnCopy is the content check repeated after each step.
 */
#include "ops/selected_device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace oskadi::ops {
namespace {

using namespace dfuse;

// A map as the layer hands it out, in storage that goes away afterwards.
struct LayerMap {
  // Three alternates with two sectors, none and one, so the copy must also handle an empty
  // alternate whose pSectors is null.
  std::vector<std::vector<TMappingsector>> sectors{{{0x08000000, 0x08000000, 0, 0x4000, 7, 0},
                                                    {0x08004000, 0x08004000, 1, 0x4000, 7, 0}},
                                                   {},
                                                   {{0x1FFF7800, 0x1FFF7800, 0, 0x200, 5, 0}}};
  std::vector<TMapping> mappings = std::vector<TMapping>(3);
  LayerMap() {
    for (std::size_t i = 0; i < mappings.size(); ++i) {
      mappings[i].nAlternate = static_cast<BYTE>(i);
      // Every one of the MAX_PATH bytes is filled, so the name must be copied by length rather
      // than up to a zero.
      std::memset(mappings[i].Name, 'N', MAX_PATH);  // no terminating zero: copied whole
      mappings[i].NbSectors = static_cast<DWORD>(sectors[i].size());
      mappings[i].pSectors = sectors[i].empty() ? nullptr : sectors[i].data();
    }
  }
};

void ExpectOwnCopy(const TDeviceMap& map, const TDeviceMap* other) {
  ASSERT_EQ(map.NbAlternates(), 3u);
  EXPECT_EQ(map[0].NbSectors, 2u);
  EXPECT_EQ(map[0].pSectors[1].dwStartAddress, 0x08004000u);
  EXPECT_EQ(map[1].NbSectors, 0u);
  EXPECT_EQ(map[1].pSectors, nullptr);
  EXPECT_EQ(map[2].pSectors[0].bSectorType, 5);
  EXPECT_EQ(std::string(map[2].Name, MAX_PATH), std::string(MAX_PATH, 'N'));
  if (other) EXPECT_NE(map[0].pSectors, (*other)[0].pSectors);
}

TEST(DeviceMap, KeepsItsOwnSectorsThroughCopiesAndMoves) {
  auto layer = std::make_unique<LayerMap>();
  TDeviceMap map(layer->mappings.data(), 3);
  EXPECT_NE(map[0].pSectors, layer->sectors[0].data());
  layer.reset();  // the layer maps another device
  ExpectOwnCopy(map, nullptr);

  TDeviceMap copied(map);
  ExpectOwnCopy(copied, &map);
  TDeviceMap assigned;
  assigned = copied;
  ExpectOwnCopy(assigned, &copied);
  const TMappingsector* moved_from = copied[0].pSectors;
  TDeviceMap moved(std::move(copied));
  // A move takes over the source's sector array instead of copying it.
  EXPECT_EQ(moved[0].pSectors, moved_from);
  ExpectOwnCopy(moved, &map);

  EXPECT_TRUE(TDeviceMap(nullptr, 3).Empty());
  EXPECT_EQ(TDeviceMap().Data(), nullptr);
}

}  // namespace
}  // namespace oskadi::ops
