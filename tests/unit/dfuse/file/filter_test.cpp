// Images built from a memory map, and images fitted to one for an operation.
#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <vector>

#include "dfu_builders.h"
#include "dfuse/file/files.h"
#include "dfuse/result_codes.h"

namespace oskadi::dfuse {
namespace {

using Range = std::pair<DWORD, DWORD>;  // address, length

// Rights sets for the map's sectors: kA only read, kF erase and write but not read, kE read and
// write but not erase, kG all three.
constexpr BYTE kA = BIT_READABLE, kF = BIT_ERASABLE | BIT_WRITEABLE, kE = BIT_READABLE | BIT_WRITEABLE,
               kG = BIT_READABLE | BIT_ERASABLE | BIT_WRITEABLE;

// Mixed sizes and rights, with a gap between flash and the last area.
struct MixedMap {
  // Each entry gives the start address first, its length fourth and its rights fifth, as the S0 to
  // S5 ranges below mirror. S0 to S4 run without a break from 0x08000000 to 0x08020000 (4 × 0x4000
  // + 0x10000), so 0x08020000 up to S5 is the gap.
  std::vector<TMappingsector> sectors = {
      {0x08000000, 0, 0, 0x4000, kG, 0},   // S0
      {0x08004000, 0, 1, 0x4000, kG, 0},   // S1
      {0x08008000, 0, 2, 0x4000, kA, 0},   // S2 read only
      {0x0800C000, 0, 3, 0x4000, kF, 0},   // S3 erase and write, not read
      {0x08010000, 0, 4, 0x10000, kG, 0},  // S4
      {0x1FFF7800, 0, 5, 0x200, kE, 0},    // S5 read and write, never erased
  };
  // pSectors must point at this object's own vector, so the constructor sets it once sectors is
  // built; a copied MixedMap would still point at the source's vector.
  TMapping map{0, "Internal Flash", 6, nullptr};
  MixedMap() { map.pSectors = sectors.data(); }
};

// The six sectors as (address, length) ranges, used as expected fitted elements when a filter
// keeps or widens to whole sectors.
constexpr Range S0{0x08000000, 0x4000}, S1{0x08004000, 0x4000}, S2{0x08008000, 0x4000}, S3{0x0800C000, 0x4000},
    S4{0x08010000, 0x10000}, S5{0x1FFF7800, 0x200};

// The seed is raised by 31 before each fill (32, 63, 94, ...), so no two elements are filled from
// the same seed and a byte moved to the wrong address shows up in ExpectSameBytes.
Image DataImage(std::vector<Range> ranges, BYTE alternate = 0) {
  Image image{alternate, "file", {}};
  BYTE seed = 1;
  for (auto [address, length] : ranges) image.elements.push_back({address, test::Fill(length, seed += 31)});
  return image;
}

// Uses Size() rather than the bytes held, because an image made from a map has elements with a
// length but no data.
std::vector<Range> RangesOf(const Image& image) {
  std::vector<Range> out;
  for (const auto& e : image.elements) out.emplace_back(e.address, static_cast<DWORD>(e.Size()));
  return out;
}

// Every byte of the fitted image is held, and is the original's at that
// address, or zero where the original had none.
void ExpectSameBytes(const Image& original, const Image& fitted) {
  // Address-to-byte view of the original image, so each fitted byte can be looked up wherever the
  // fitter split or widened it.
  std::map<DWORD, BYTE> memory;
  for (const auto& e : original.elements)
    for (std::size_t i = 0; i < e.Bytes().size(); ++i) memory[e.address + static_cast<DWORD>(i)] = e.Bytes()[i];
  for (const auto& e : fitted.elements) {
    // The fitted element must hold bytes for its whole length, not only a length.
    ASSERT_EQ(e.Bytes().size(), e.Size()) << std::hex << e.address;
    for (std::size_t i = 0; i < e.Bytes().size(); ++i) {
      const auto it = memory.find(e.address + static_cast<DWORD>(i));
      // Bytes the original never had must be zero. For example, "upload of whole sectors" widens 4
      // bytes at 0x08000010 and 4 at 0x08000020 to all of S0, so every other byte of S0 must read
      // 0.
      ASSERT_EQ(e.Bytes()[i], it == memory.end() ? 0 : it->second) << std::hex << e.address + i;
    }
  }
}

TEST(FilterImageForOperation, ImagesOfDataAreFittedOrRefusedWhole) {
  struct Row {
    const char* what;
    std::vector<Range> elements;
    DWORD operation;
    // Nonzero keeps exact byte ranges; zero widens upload and erase to whole sectors. An upgrade
    // is fitted the same either way.
    BOOL flag;
    DWORD code;
    std::vector<Range> fitted;
  };
  const DWORD up = OPERATION_UPGRADE, read = OPERATION_UPLOAD, erase = OPERATION_ERASE;
  // Worked cases. 0x08003FF0 + 0x20 crosses S0's end at 0x08004000, so it splits 0x10 and 0x10.
  // 0x08007FFC + 8 reaches into read-only S2. 0x0801FFFE + 4 runs past S4's end into the gap.
  // 0x1FFF79FF + 2 passes S5's end at 0x1FFF7A00. 0xFFFFFFFF + 2 wraps past a DWORD. S3 cannot be
  // read, so a verify touching it fails whole. S5 cannot be erased and S2 can only be read, so
  // erasing either is refused. Operation 5 is outside every known code.
  const Row rows[] = {
      {"upgrade split at a sector boundary", {{0x08003FF0, 0x20}}, up, 1, STDFUFILES_NOERROR,
       {{0x08003FF0, 0x10}, {0x08004000, 0x10}}},
      {"upgrade never pads to whole sectors", {{0x08003FF0, 0x20}}, up, 0, STDFUFILES_NOERROR,
       {{0x08003FF0, 0x10}, {0x08004000, 0x10}}},
      {"upgrade over mixed sizes and a far area", {{0x0800FFFE, 4}, {0x1FFF7800, 16}}, up, 1, STDFUFILES_NOERROR,
       {{0x0800FFFE, 2}, {0x08010000, 2}, {0x1FFF7800, 16}}},
      {"upgrade comes out in address order", {{0x08004000, 4}, {0x08000000, 4}}, up, 1, STDFUFILES_NOERROR,
       {{0x08000000, 4}, {0x08004000, 4}}},
      {"upgrade drops empty elements", {{0x08000000, 0}, {0x08000004, 4}}, up, 1, STDFUFILES_NOERROR,
       {{0x08000004, 4}}},
      {"upgrade whole sector", {S1}, up, 1, STDFUFILES_NOERROR, {S1}},
      {"upgrade into a read-only sector", {{0x08007FFC, 8}}, up, 1, STDFUFILES_BADADDRESSRANGE, {}},
      {"upgrade into the gap", {{0x0801FFFE, 4}}, up, 1, STDFUFILES_BADADDRESSRANGE, {}},
      {"upgrade below the map", {{0x07FFFFFF, 2}}, up, 1, STDFUFILES_BADADDRESSRANGE, {}},
      {"upgrade past the map", {{0x1FFF79FF, 2}}, up, 1, STDFUFILES_BADADDRESSRANGE, {}},
      {"upgrade past 4 GiB", {{0xFFFFFFFF, 2}}, up, 1, STDFUFILES_BADADDRESSRANGE, {}},
      {"overlapping elements", {{0x08000000, 8}, {0x08000004, 8}}, up, 1, STDFUFILES_BADADDRESSRANGE, {}},
      {"verify reads readable sectors", {{0x08008000, 4}, {0x08000000, 4}}, read, 1, STDFUFILES_NOERROR,
       {{0x08000000, 4}, {0x08008000, 4}}},
      {"verify never skips unreadable bytes", {{0x08000000, 4}, {0x0800C000, 4}}, read, 1,
       STDFUFILES_BADADDRESSRANGE, {}},
      {"upload of whole sectors", {{0x08000010, 4}, {0x08000020, 4}}, read, 0, STDFUFILES_NOERROR, {S0}},
      {"erase of whole sectors", {{0x08003FFC, 8}}, erase, 0, STDFUFILES_NOERROR, {S0, S1}},
      {"erase of exact bytes", {{0x08000000, 4}}, erase, 1, STDFUFILES_NOERROR, {{0x08000000, 4}}},
      {"erase of a sector never erased", {{0x1FFF7800, 4}}, erase, 0, STDFUFILES_BADADDRESSRANGE, {}},
      {"erase of a read-only sector", {{0x08008000, 4}}, erase, 0, STDFUFILES_BADADDRESSRANGE, {}},
      {"detach is not a filter", {{0x08000000, 4}}, OPERATION_DETACH, 1, STDFUFILES_BADPARAMETER, {}},
      {"return is not a filter", {{0x08000000, 4}}, OPERATION_RETURN, 1, STDFUFILES_BADPARAMETER, {}},
      {"unknown operation", {{0x08000000, 4}}, 5, 1, STDFUFILES_BADPARAMETER, {}},
  };
  // Each row gets a fresh map and file set, so no row sees an image or handle from another.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    MixedMap m;
    TDfuseFiles files;
    const Image original = DataImage(row.elements);
    // AddImage gets its own copy, so the original stays unchanged to compare against after the
    // filter replaces the image behind the handle.
    const HANDLE h = files.AddImage(std::make_shared<Image>(original));
    EXPECT_EQ(files.STDFUFILES_FilterImageForOperation(h, &m.map, row.operation, row.flag), row.code);
    // The handle is kept across filtering; FindImage then returns the fitted image, or the
    // untouched one after a refusal.
    const auto fitted = files.FindImage(h);
    if (row.code == STDFUFILES_NOERROR) {
      EXPECT_EQ(RangesOf(*fitted), row.fitted);
      ExpectSameBytes(original, *fitted);
    } else {
      EXPECT_EQ(RangesOf(*fitted), RangesOf(original));  // a refusal leaves the image as it was
    }
  }
}

// Firmware shared by several devices: each device's image borrows its bytes
// and is fitted on its own, and the firmware is never changed by it.
TEST(FilterImageForOperation, ImagesBorrowingOneFirmwareLeaveItAsItWas) {
  MixedMap m;
  TDfuseFiles files;
  // One element crosses S0/S1 and one lies in S5, so an upgrade must split the first and keep the
  // second.
  auto firmware = std::make_shared<const Image>(DataImage({{0x08003FF0, 0x20}, {0x1FFF7800, 16}}));
  // A value copy, kept to compare against after the firmware pointer is dropped.
  const Image before = *firmware;
  const std::vector<Range> fitted = {{0x08003FF0, 0x10}, {0x08004000, 0x10}, {0x1FFF7800, 16}};
  std::vector<HANDLE> devices;
  for (int i = 0; i < 2; ++i) {
    // Each device image is made by Borrow from the same firmware and fitted in turn. The second
    // device must come out like the first, so fitting one borrower left nothing changed for the
    // next.
    devices.push_back(files.AddImage(std::make_shared<Image>(Borrow(firmware))));
    ASSERT_EQ(files.STDFUFILES_FilterImageForOperation(devices.back(), &m.map, OPERATION_UPGRADE, 1),
              STDFUFILES_NOERROR);
    EXPECT_EQ(RangesOf(*files.FindImage(devices.back())), fitted);
    ExpectSameBytes(before, *files.FindImage(devices.back()));
  }
  // The firmware keeps its element count and each element's data, so fitting the borrowers wrote
  // nothing back into it.
  ASSERT_EQ(firmware->elements.size(), before.elements.size());
  for (std::size_t i = 0; i < before.elements.size(); ++i)
    EXPECT_EQ(firmware->elements[i].data, before.elements[i].data);
  // The borrowed bytes stay while an image holds them, the firmware gone.
  firmware.reset();
  // Duplicate device 0, then destroy every device image. The copy must still hold the fitted
  // ranges and bytes with both the firmware pointer and all borrowers gone.
  HANDLE copy = 0;
  ASSERT_EQ(files.STDFUFILES_DuplicateImage(devices[0], &copy), STDFUFILES_NOERROR);
  for (HANDLE& h : devices) ASSERT_EQ(files.STDFUFILES_DestroyImage(&h), STDFUFILES_NOERROR);
  EXPECT_EQ(RangesOf(*files.FindImage(copy)), fitted);
  ExpectSameBytes(before, *files.FindImage(copy));
}

TEST(FilterImageForOperation, ImagesOfTheMapKeepWhatTheOperationMayTouch) {
  struct Row {
    const char* what;
    DWORD operation;
    BOOL flag;
    std::vector<Range> fitted;
  };
  // The sectors kept follow the rights. Upload keeps all but S3 (no read), erase drops S2 (read
  // only) and S5 (no erase), and upgrade drops only S2 (no write).
  const Row rows[] = {
      {"backup reads every readable sector", OPERATION_UPLOAD, 1, {S0, S1, S2, S4, S5}},
      {"erase keeps the erasable sectors", OPERATION_ERASE, 0, {S0, S1, S3, S4}},
      {"upgrade keeps the writeable sectors", OPERATION_UPGRADE, 1, {S0, S1, S3, S4, S5}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    MixedMap m;
    TDfuseFiles files;
    HANDLE h = 0, copy = 0;
    ASSERT_EQ(files.STDFUFILES_CreateImageFromMapping(&h, &m.map), STDFUFILES_NOERROR);
    // The duplicate is taken before filtering and filtered on its own later, which checks a copy
    // of a map image is still treated as one.
    ASSERT_EQ(files.STDFUFILES_DuplicateImage(h, &copy), STDFUFILES_NOERROR);
    EXPECT_EQ(files.STDFUFILES_FilterImageForOperation(h, &m.map, row.operation, row.flag), STDFUFILES_NOERROR);
    EXPECT_EQ(RangesOf(*files.FindImage(h)), row.fitted);
    // Backup and erase take no memory for sectors not read; an upgrade holds the zeros it will write.
    for (const auto& e : files.FindImage(h)->elements)
      EXPECT_EQ(e.data.size(), row.operation == OPERATION_UPGRADE ? e.Size() : 0u);
    // A copy of a map's image is still one.
    EXPECT_EQ(files.STDFUFILES_FilterImageForOperation(copy, &m.map, row.operation, row.flag), STDFUFILES_NOERROR);
    EXPECT_EQ(RangesOf(*files.FindImage(copy)), row.fitted);
  }
}

TEST(CreateImageFromMapping, OneElementPerSectorReadingAsZeros) {
  MixedMap m;
  m.map.nAlternate = 2;
  // Swapping vector entries leaves pSectors pointing at the same storage, so the map now lists S4
  // first. The expected S4, S1, S2, S3, S0, S5 shows the image follows the map's order instead of
  // sorting by address.
  std::swap(m.sectors[0], m.sectors[4]);  // the map's order is kept
  TDfuseFiles files;
  HANDLE h = 0;
  ASSERT_EQ(files.STDFUFILES_CreateImageFromMapping(&h, &m.map), STDFUFILES_NOERROR);
  const auto image = files.FindImage(h);
  EXPECT_EQ(RangesOf(*image), (std::vector<Range>{S4, S1, S2, S3, S0, S5}));
  // Nothing is taken for the sectors before the device is read; they read as zeros.
  for (const auto& e : image->elements) EXPECT_TRUE(e.data.empty());
  for (DWORD i = 0; i < image->elements.size(); ++i) {
    // 0xAA fill, larger than the biggest sector (0x10000). Any byte GetImageElement fails to write
    // stays 0xAA, so counting zeros over dwDataLength proves it wrote zeros for the whole element.
    std::vector<BYTE> buffer(0x20000, 0xAA);
    // dwDataLength starts at the buffer's size and is checked afterwards to equal the element's
    // Size().
    DFUIMAGEELEMENT element{0, static_cast<DWORD>(buffer.size()), buffer.data()};
    ASSERT_EQ(files.STDFUFILES_GetImageElement(h, i, &element), STDFUFILES_NOERROR);
    EXPECT_EQ(element.dwDataLength, image->elements[i].Size());
    EXPECT_EQ(std::count(buffer.begin(), buffer.begin() + element.dwDataLength, 0), element.dwDataLength);
  }
  BYTE alt = 0;
  EXPECT_EQ(files.STDFUFILES_GetImageAlternate(h, &alt), STDFUFILES_NOERROR);
  EXPECT_EQ(alt, 2);
  EXPECT_EQ(image->name, "Internal Flash");
  // 0x20200 in all: the size counts every sector's length even though no element holds data yet.
  EXPECT_EQ(files.STDFUFILES_GetImageSize(h), 4 * 0x4000u + 0x10000 + 0x200);

  // Fitting to the map of another alternate setting is refused.
  MixedMap other;
  // other.map keeps nAlternate 0 while this image was made with alternate 2, so the filter refuses
  // it as a bad parameter.
  EXPECT_EQ(files.STDFUFILES_FilterImageForOperation(h, &other.map, OPERATION_UPLOAD, 1), STDFUFILES_BADPARAMETER);
}

TEST(CreateImageFromMapping, UnsoundMapsAreRefused) {
  struct Row {
    const char* what;
    std::vector<TMappingsector> sectors;
    DWORD code;
    DWORD filter_code;  // fitting 4 bytes at 0x1000 to it
  };
  // Worked cases. The first sector ends at 0x1100, and the second starts one byte inside it at
  // 0x10FF. 0xFFFFFF00 + 0x101 ends one byte past a DWORD. Two 0x80000000 sectors each fit but add
  // up to 0x100000000, one past the largest DWORD: a map image is refused, yet 4 bytes at 0x1000
  // still fit into the first sector. An empty map gives an image, but data has nowhere to go.
  const Row rows[] = {
      {"overlapping sectors", {{0x1000, 0, 0, 0x100, kG, 0}, {0x10FF, 0, 1, 0x100, kG, 0}}, STDFUFILES_BADADDRESSRANGE,
       STDFUFILES_BADADDRESSRANGE},
      {"sector past 4 GiB", {{0xFFFFFF00, 0, 0, 0x101, kG, 0}}, STDFUFILES_BADADDRESSRANGE, STDFUFILES_BADADDRESSRANGE},
      {"more than 4 GiB in all",
       {{0x00000000, 0, 0, 0x80000000, kG, 0}, {0x80000000, 0, 1, 0x80000000, kG, 0}}, STDFUFILES_BADADDRESSRANGE,
       STDFUFILES_NOERROR},
      {"no sectors", {}, STDFUFILES_NOERROR, STDFUFILES_BADADDRESSRANGE},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A mutable copy, since the row is const and the map points into this vector for as long as it
    // is used.
    auto sectors = row.sectors;
    TMapping map{0, "m", static_cast<DWORD>(sectors.size()), sectors.data()};
    TDfuseFiles files;
    HANDLE h = 0;
    EXPECT_EQ(files.STDFUFILES_CreateImageFromMapping(&h, &map), row.code);
    // The data image is added and filtered whether or not creating the map image succeeded, so the
    // filter's own checks of the map are tested apart from creation's.
    const HANDLE data = files.AddImage(std::make_shared<Image>(DataImage({{0x1000, 4}})));
    EXPECT_EQ(files.STDFUFILES_FilterImageForOperation(data, &map, OPERATION_UPLOAD, 1), row.filter_code);
  }
  // A sector count with no sector array is refused as a bad parameter rather than read.
  TMapping null_sectors{0, "m", 2, nullptr};
  TDfuseFiles files;
  HANDLE h = 0;
  EXPECT_EQ(files.STDFUFILES_CreateImageFromMapping(&h, &null_sectors), STDFUFILES_BADPARAMETER);
}

}  // namespace
}  // namespace oskadi::dfuse
