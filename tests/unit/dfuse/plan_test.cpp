// The range check, the sector map and the one walk of an image over a
// target's sectors, with the erase, write and read passes made from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "dfuse/address_range.h"
#include "dfuse/plan.h"
#include "dfuse/sector.h"

namespace oskadi::dfuse {
namespace {

using Range = std::pair<DWORD, DWORD>;  // address, length

// The five right sets kMixed uses: kA read only, kC read and erase, kE read and write, kF erase
// and write, kG all three. The BIT_ flags are combined by OR, and a walk accepts a sector only if
// it has every bit the walk asks for.
constexpr BYTE kA = BIT_READABLE, kC = BIT_READABLE | BIT_ERASABLE, kE = BIT_READABLE | BIT_WRITEABLE,
               kF = BIT_ERASABLE | BIT_WRITEABLE, kG = BIT_READABLE | BIT_ERASABLE | BIT_WRITEABLE;

// Mixed sizes and rights, a gap, an area far off and a sector that ends at
// 4 GiB; listed out of order, as zones of a layout may be.
const std::vector<Sector> kMixed = {
    {0x1FFF7800, 0x200, kE},    // S5 read and write, never erased
    {0x08000000, 0x4000, kG},   // S0
    {0x08004000, 0x4000, kF},   // S1 erase and write, not read
    {0x08008000, 0x10000, kG},  // S2
    {0x08018000, 0x4000, kA},   // S3 read only; then a gap up to S4
    {0x08020000, 0x20000, kC},  // S4 read and erase, not written
    {0xFFFFF000, 0x1000, kG},   // S6
};
// The start of each kMixed sector, named in address order. kGap is the first byte past S3
// (0x08018000 + 0x4000 = 0x0801C000), and no sector covers it or anything after it up to S4 at
// 0x08020000.
constexpr DWORD S0 = 0x08000000, S1 = 0x08004000, S2 = 0x08008000, S3 = 0x08018000, S4 = 0x08020000,
                S5 = 0x1FFF7800, S6 = 0xFFFFF000, kGap = 0x0801C000;

// Built once, on the first call, and shared by every test after it. Make's result is dereferenced
// unchecked, so kMixed must stay a set of sectors that Make accepts.
const SectorMap& Mixed() {
  static const SectorMap map = *SectorMap::Make(kMixed);
  return map;
}

// Makes one element per (address, length) pair, in the given order, so a piece's element index is
// its pair's position in the list. The seed grows by 31 per element, so each element gets its own
// byte pattern.
std::vector<ImageElement> Elements(const std::vector<Range>& ranges) {
  std::vector<ImageElement> out;
  BYTE seed = 1;
  for (auto [address, length] : ranges) {
    ImageElement e{address, std::vector<BYTE>(length)};
    // The sum modulo 0xFF lies in 0..0xFE, so no block is ever all 0xFF and a write pass that
    // skips such blocks still sends every byte. For example, with seed 1, byte 20 is 261 % 255 =
    // 6.
    for (std::size_t i = 0; i < length; ++i) e.data[i] = static_cast<BYTE>((i * 13 + seed) % 0xFF);  // never 0xFF
    seed += 31;
    out.push_back(std::move(e));
  }
  return out;
}

using PieceRow = std::tuple<DWORD, std::size_t, std::size_t>;  // address, size, element
using SectorRow = std::pair<DWORD, std::size_t>;               // sector address, its pieces

// Turns the plan's pieces into plain tuples so EXPECT_EQ compares them field by field and prints
// them on a mismatch.
std::vector<PieceRow> PiecesOf(const Plan& plan) {
  std::vector<PieceRow> out;
  for (const auto& p : plan.pieces) out.emplace_back(p.address, p.size, p.element);
  return out;
}

// Each touched sector as its start address and pieceCount, the number of pieces that fall in it.
std::vector<SectorRow> SectorsOf(const Plan& plan) {
  std::vector<SectorRow> out;
  for (const auto& s : plan.sectors) out.emplace_back(s.sector.address, s.pieceCount);
  return out;
}

// The read blocks as a list, to compare.
std::vector<Transfer> ReadPass(const Plan& plan, WORD transferSize) {
  std::vector<Transfer> out;
  // The callback returns true on every block, and each block is copied out in the order
  // ForEachReadBlock gives it.
  ForEachReadBlock(plan, transferSize, [&](const Transfer& t) {
    out.push_back(t);
    return true;
  });
  return out;
}

// A range ends at address plus length, exclusive, so 0x1000 + 0x1000 only touches 0x2000, and
// 0xFFFFFF00 + 0x100 ends exactly at 4 GiB. Empty ranges take no byte. On an overlap, index names
// the range that starts higher and other the range it runs into. The overlap is found in address
// order, whatever the list order, and only the first one is reported.
TEST(CheckRanges, InsideTheAddressSpaceAndNoByteTwice) {
  using F = RangeFault;
  struct Row {
    const char* what;
    std::vector<AddressRange> ranges;
    F fault;
    std::size_t index, other;
  };
  const Row rows[] = {
      {"none", {}, F::kNone, 0, 0},
      {"touching ranges", {{0x2000, 0x10}, {0x1000, 0x1000}}, F::kNone, 0, 0},
      {"ending exactly at 4 GiB", {{0xFFFFFF00, 0x100}}, F::kNone, 0, 0},
      {"empty ranges overlap nothing", {{0x1000, 0x10}, {0x1008, 0}, {0x1008, 0}}, F::kNone, 0, 0},
      {"one byte past 4 GiB", {{0x1000, 4}, {0xFFFFFF00, 0x101}}, F::kPast4GiB, 1, 1},
      {"one byte shared", {{0x1000, 0x10}, {0x100F, 1}}, F::kOverlap, 1, 0},
      {"overlap found in any order", {{0x3000, 4}, {0x1000, 0x2001}}, F::kOverlap, 0, 1},
      {"a range inside a longer one before it", {{0x1000, 0x1000}, {0x1100, 4}, {0x1800, 4}}, F::kOverlap, 1, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const RangeCheck c = CheckRanges(row.ranges);
    EXPECT_EQ(c.fault, row.fault);
    EXPECT_EQ(c.Ok(), row.fault == F::kNone);
    // index is compared only when a fault is expected, and other only for an overlap. For a fault
    // past 4 GiB, index is the range that crosses it.
    if (row.fault != F::kNone) {
      EXPECT_EQ(c.index, row.index);
    }
    if (row.fault == F::kOverlap) {
      EXPECT_EQ(c.other, row.other);
    }
  }
}

// Sectors() lists the map sorted by address, whatever kMixed's order. Find takes a 64-bit address,
// so kAddressSpace itself can be passed, and it finds nothing.
TEST(SectorMap, SortsSoundSectorsAndRefusesOthers) {
  const auto& map = Mixed();
  std::vector<DWORD> order;
  for (const auto& s : map.Sectors()) order.push_back(s.address);
  EXPECT_EQ(order, (std::vector<DWORD>{S0, S1, S2, S3, S4, S5, S6}));
  struct Find {
    std::uint64_t address;
    std::optional<DWORD> sector;
  };
  // Probes at each edge: S1 - 1 is S0's last byte, S4 + 0x1FFFF is the last of S4's 0x20000 bytes,
  // 0x07FFFFFF lies just below S0, 0xFFFFFFFF is S6's last byte, and kGap falls between S3 and S4.
  for (const Find& f : {Find{S0, S0}, Find{S1 - 1, S0}, Find{S1, S1}, Find{kGap, {}}, Find{S4 + 0x1FFFF, S4},
                        Find{0x07FFFFFF, {}}, Find{0xFFFFFFFF, S6}, Find{kAddressSpace, {}}}) {
    SCOPED_TRACE(f.address);
    const Sector* s = map.Find(f.address);
    ASSERT_EQ(s != nullptr, f.sector.has_value());
    if (s) {
      EXPECT_EQ(s->address, *f.sector);
    }
    // FindSector over the unsorted kMixed must return a pointer into kMixed itself, to the sector
    // equal to the map's answer, or nullptr where the map has none.
    EXPECT_EQ(FindSector(kMixed, f.address), s ? &*std::find(kMixed.begin(), kMixed.end(), *s) : nullptr);
  }

  // 0x1000 + 0x100 ends at 0x1100, one byte past the second sector's start at 0x10FF, so this
  // one-byte overlap is refused. The next map ends one byte past 4 GiB.
  EXPECT_FALSE(SectorMap::Make(std::vector<Sector>{{0x1000, 0x100, kG}, {0x10FF, 0x100, kG}}));
  EXPECT_FALSE(SectorMap::Make(std::vector<Sector>{{0xFFFFFF00, 0x101, kG}}));
  // A zero-size sector holds no byte, so it clashes with nothing at 0x1000 and is left out of the
  // map, which keeps one sector.
  const auto empty = SectorMap::Make(std::vector<Sector>{{0x1000, 0, kG}, {0x1000, 0x10, kG}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Sectors().size(), 1u);
}

TEST(SectorMap, TheInterfaceRecordRoundTrips) {
  const Sector s{0x08004000, 0x4000, kF};
  // ToMappingSector puts the sector's address in both the start and aliased fields, copies its
  // size and rights, and stores the index passed in. FromMappingSector turns the record back into
  // an equal Sector.
  const TMappingsector m = ToMappingSector(s, 7);
  EXPECT_EQ(m.dwStartAddress, 0x08004000u);
  EXPECT_EQ(m.dwAliasedAddress, 0x08004000u);
  EXPECT_EQ(m.dwSectorIndex, 7u);
  EXPECT_EQ(m.dwSectorSize, 0x4000u);
  EXPECT_EQ(m.bSectorType, kF);
  EXPECT_EQ(FromMappingSector(m), s);
  std::vector<TMappingsector> records = {ToMappingSector(kMixed[0], 0), ToMappingSector(kMixed[1], 1)};
  // The record count 2 matches records, whose storage outlives mapping here. SectorsOf reads the
  // records back as Sectors in their given order.
  const TMapping mapping{0, "m", 2, records.data()};
  EXPECT_EQ(SectorsOf(mapping), (std::vector<Sector>{kMixed[0], kMixed[1]}));
}

// Each row walks Mixed() with the rights in need. Pieces come out in address order, split at every
// sector edge, and each names its element's position in the input. With kRefuse, the first bad
// byte in address order faults the plan. With kSkip, bytes outside the map or lacking a right are
// left out, but elements past 4 GiB or overlapping still fault.
TEST(WalkImage, PiecesPerTouchedSectorInAddressOrder) {
  using K = PlanFault::Kind;
  const auto refuse = Outside::kRefuse, skip = Outside::kSkip;
  const BYTE W = BIT_WRITEABLE, R = BIT_READABLE;
  struct Row {
    const char* what;
    std::vector<Range> elements;
    BYTE need;
    Outside outside;
    std::vector<PieceRow> pieces;
    std::vector<SectorRow> sectors;
    std::optional<std::pair<K, std::uint64_t>> fault;
  };
  // Worked rows: S1 - 0x10 + 0x4020 ends at S2 + 0x10, so 0x10 bytes fall in S0, all 0x4000 of S1,
  // and 0x10 in S2. In the skipped-gap row, kGap - 2 + 0x4004 = S4 + 2, which leaves two bytes on
  // each side of the 0x4000-byte gap. Every faulting row expects no pieces and no sectors.
  const Row rows[] = {
      {"inside one sector", {{S0 + 0x10, 0x20}}, W, refuse, {{S0 + 0x10, 0x20, 0}}, {{S0, 1}}, {}},
      {"across sectors of mixed sizes", {{S1 - 0x10, 0x4020}}, W, refuse,
       {{S1 - 0x10, 0x10, 0}, {S1, 0x4000, 0}, {S2, 0x10, 0}}, {{S0, 1}, {S1, 1}, {S2, 1}}, {}},
      {"two elements in one sector, given out of order", {{S0 + 0x100, 4}, {S0, 4}}, W, refuse,
       {{S0, 4, 1}, {S0 + 0x100, 4, 0}}, {{S0, 2}}, {}},
      {"the next element starts in the sector the last one ended in", {{S0 + 0x3FFC, 8}, {S1 + 8, 4}}, W, refuse,
       {{S0 + 0x3FFC, 4, 0}, {S1, 4, 0}, {S1 + 8, 4, 1}}, {{S0, 1}, {S1, 2}}, {}},
      {"empty elements are passed over", {{S0, 0}, {S0 + 4, 4}, {kGap, 0}}, W, refuse, {{S0 + 4, 4, 1}},
       {{S0, 1}}, {}},
      {"far apart", {{S5, 0x200}, {S2 + 0xFFFF, 1}}, W, refuse, {{S2 + 0xFFFF, 1, 1}, {S5, 0x200, 0}},
       {{S2, 1}, {S5, 1}}, {}},
      {"a gap is refused at its first byte", {{kGap - 2, 4}}, R, refuse, {}, {}, {{K::kOutsideMap, kGap}}},
      {"a gap is skipped", {{kGap - 2, 0x4004}}, R, skip, {{kGap - 2, 2, 0}, {S4, 2, 0}}, {{S3, 1}, {S4, 1}}, {}},
      {"below the map", {{S0 - 1, 2}}, W, refuse, {}, {}, {{K::kOutsideMap, S0 - 1}}},
      {"past the last sector of an area", {{S5 + 0x1FF, 2}}, W, refuse, {}, {}, {{K::kOutsideMap, S5 + 0x200}}},
      {"a missing right is refused at its first byte", {{S3 - 2, 4}}, W, refuse, {}, {},
       {{K::kLacksRight, S3}}},
      {"a missing right is skipped", {{S3 - 2, 4}}, W, skip, {{S3 - 2, 2, 0}}, {{S2, 1}}, {}},
      {"only sectors with every right needed", {{S0, 4}, {S1, 4}, {S5, 4}}, R | W, skip,
       {{S0, 4, 0}, {S5, 4, 2}}, {{S0, 1}, {S5, 1}}, {}},
      {"needing nothing takes any sector", {{S4, 4}, {S3, 4}}, 0, refuse, {{S3, 4, 1}, {S4, 4, 0}},
       {{S3, 1}, {S4, 1}}, {}},
      {"at the top of the 4 GiB space", {{0xFFFFFF00, 0x100}}, W, refuse, {{0xFFFFFF00, 0x100, 0}}, {{S6, 1}}, {}},
      {"past 4 GiB, even when skipping", {{0xFFFFFFFF, 2}}, W, skip, {}, {}, {{K::kPast4GiB, 0xFFFFFFFF}}},
      {"overlapping elements, even when skipping", {{S0, 8}, {S0 + 4, 8}}, W, skip, {}, {},
       {{K::kOverlap, S0 + 4}}},
      {"the first fault in address order", {{S3, 4}, {S1, 4}}, R, refuse, {}, {}, {{K::kLacksRight, S1}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto elements = Elements(row.elements);
    const Plan plan = WalkImage(Mixed(), elements, row.need, row.outside);
    EXPECT_EQ(PiecesOf(plan), row.pieces);
    EXPECT_EQ(SectorsOf(plan), row.sectors);
    // ASSERT ends the row if a fault is missing or unexpected, since the lines after it read
    // plan.fault.
    ASSERT_EQ(plan.fault.has_value(), row.fault.has_value());
    if (row.fault) {
      EXPECT_EQ(plan.fault->kind, row.fault->first);
      EXPECT_EQ(plan.fault->address, row.fault->second);
    }
    // Each piece is its element's bytes at that address, inside its sector.
    for (const auto& s : plan.sectors) {
      for (const Piece& p : plan.PiecesIn(s)) {
        // End() is exclusive, so a piece's last byte is End() - 1.
        EXPECT_TRUE(s.sector.Contains(p.address) && s.sector.Contains(p.End() - 1));
        const auto& e = elements[p.element];
        EXPECT_EQ(p.address, e.address + p.offset);
        // BytesOf must point into the element's own data at p.offset, so a piece's bytes are
        // viewed in place in the element.
        EXPECT_EQ(BytesOf(p, elements).data(), e.data.data() + p.offset);
      }
    }
  }
}

// PlanOperation sets each touched sector's flags from the operation. Upgrade erases only erasable
// sectors but writes every touched one. Erase flags only erasable sectors, yet still lists S3 and
// S5 with no flag. Upload reads. A refused plan lists no sectors, and OPERATION_RETURN gives an
// empty plan with no fault.
TEST(PlanOperation, WhatEachOperationDoesWhereAndWhyItRefuses) {
  struct Row {
    const char* what;
    DWORD operation;
    std::vector<Range> elements;
    std::vector<std::tuple<DWORD, bool, bool, bool>> sectors;  // address, read, erase, write
    std::string fault;
  };
  // The upload fault names S1 + 2, the element's first byte, and the erase fault names kGap, the
  // first byte past S3. Upgrade reports the gap as not writeable, where erase reports it as
  // outside the memory map.
  const Row rows[] = {
      {"upgrade erases what can be erased and writes everything", OPERATION_UPGRADE,
       {{S5, 4}, {S0, 4}, {S1 + 4, 4}}, {{S0, false, true, true}, {S1, false, true, true}, {S5, false, false, true}},
       ""},
      {"erase erases the erasable sectors it touches", OPERATION_ERASE, {{S0, 4}, {S3, 4}, {S4, 4}, {S5, 4}},
       {{S0, false, true, false}, {S3, false, false, false}, {S4, false, true, false}, {S5, false, false, false}},
       ""},
      {"upload reads", OPERATION_UPLOAD, {{S0, 4}, {S4, 4}}, {{S0, true, false, false}, {S4, true, false, false}},
       ""},
      {"upgrade into a read-only sector", OPERATION_UPGRADE, {{S3, 4}}, {}, "0x08018000 is not writeable"},
      {"upgrade into the gap", OPERATION_UPGRADE, {{kGap, 4}}, {}, "0x0801C000 is not writeable"},
      {"upload of an unreadable sector", OPERATION_UPLOAD, {{S1 + 2, 4}}, {}, "0x08004002 is not readable"},
      {"erase of the gap", OPERATION_ERASE, {{kGap - 1, 2}}, {}, "0x0801C000 is outside the memory map"},
      {"an element past 4 GiB", OPERATION_UPLOAD, {{0xFFFFFFFF, 2}}, {}, "element at 0xFFFFFFFF runs past 4 GiB"},
      {"overlapping elements", OPERATION_ERASE, {{S0 + 4, 8}, {S0, 8}}, {}, "elements overlap at 0x08000004"},
      {"not an operation on memory", OPERATION_RETURN, {{S0, 4}}, {}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const Plan plan = PlanOperation(Mixed(), Elements(row.elements), row.operation);
    std::vector<std::tuple<DWORD, bool, bool, bool>> sectors;
    for (const auto& s : plan.sectors) sectors.emplace_back(s.sector.address, s.read, s.erase, s.write);
    EXPECT_EQ(sectors, row.sectors);
    EXPECT_EQ(plan.FaultText(), row.fault);
    EXPECT_EQ(plan.Ok(), row.fault.empty());
    std::vector<DWORD> erased, expected;
    // ErasePass must list exactly the sectors flagged erase, in the plan's address order. The
    // expected list is built from the row's own flags.
    for (const auto& s : ErasePass(plan)) erased.push_back(s.address);
    for (const auto& [address, read, erase, write] : row.sectors)
      if (erase) expected.push_back(address);
    EXPECT_EQ(erased, expected);
  }
}

// Three sectors of 16 bytes: A and C erasable, B (between them) not.
const SectorMap& Small() {
  // A at 0x1000, B at 0x1010 and C at 0x1020, each 16 bytes, back to back. Only B lacks the erase
  // right. The map is built once, like Mixed().
  static const SectorMap map =
      *SectorMap::Make(std::vector<Sector>{{0x1000, 16, kG}, {0x1010, 16, kE}, {0x1020, 16, kG}});
  return map;
}

using TransferRow = std::tuple<DWORD, std::size_t, WORD, WORD>;  // address, element, length, blockNum

// Transfers as tuples without their offset, for comparing and printing.
std::vector<TransferRow> Rows(const std::vector<Transfer>& transfers) {
  std::vector<TransferRow> out;
  for (const auto& t : transfers) out.emplace_back(t.address, t.element, t.length, t.blockNum);
  return out;
}

// A write pass cuts each element into transferSize blocks from the element's own start. With
// skipFF, a block that is all 0xFF and lies wholly in a sector being erased is dropped. The block
// after a drop opens a new run at block number 2, and each later block in that run counts up by
// one.
TEST(WritePass, BlocksAlignedToEachElementSkippingErasedFF) {
  // Data blocks (D) and blocks of 0xFF (F), four bytes each.
  auto Image = [](DWORD address, const char* pattern) {
    ImageElement e{address, {}};
    for (const char* c = pattern; *c; ++c)
      for (int i = 0; i < 4; ++i) e.data.push_back(*c == 'F' ? 0xFF : 0x5A);
    return e;
  };
  struct Row {
    const char* what;
    std::vector<ImageElement> elements;
    WORD transferSize;
    bool skipFF;
    std::vector<TransferRow> transfers;
  };
  // The 48 bytes span A, B and C. The F blocks at 0x1004, 0x100C and 0x1020 lie in erased A or C
  // and are dropped. The F block at 0x1010 lies in B, which is not erased, so it is sent and
  // starts the run 2..5 that ends before 0x1020.
  const Row rows[] = {
      {"FF in erased sectors is not sent; the next block opens a run",
       {Image(0x1000, "DFDFFDDDFDDD")}, 4, true,
       {{0x1000, 0, 4, 2}, {0x1008, 0, 4, 2}, {0x1010, 0, 4, 2}, {0x1014, 0, 4, 3}, {0x1018, 0, 4, 4},
        {0x101C, 0, 4, 5}, {0x1024, 0, 4, 2}, {0x1028, 0, 4, 3}, {0x102C, 0, 4, 4}}},
      {"without the rule every block is sent", {Image(0x1000, "DFDF")}, 4, false,
       {{0x1000, 0, 4, 2}, {0x1004, 0, 4, 3}, {0x1008, 0, 4, 4}, {0x100C, 0, 4, 5}}},
      {"a block over an erased and an unerased sector is sent", {Image(0x100C, "FF")}, 8, true,
       {{0x100C, 0, 8, 2}}},
      {"a block wholly in an erased sector is not", {Image(0x1004, "FFD")}, 8, true, {{0x100C, 0, 4, 2}}},
      {"blocks follow the element's start, the last one short", {Image(0x1002, "DDD")}, 5, false,
       {{0x1002, 0, 5, 2}, {0x1007, 0, 5, 3}, {0x100C, 0, 2, 4}}},
      {"each element is its own run, in address order", {Image(0x1020, "D"), Image(0x1000, "DD")}, 4, true,
       {{0x1000, 1, 4, 2}, {0x1004, 1, 4, 3}, {0x1020, 0, 4, 2}}},
  };
  // Every row plans an upgrade on Small(), so A and C are erased and B is only written. In the FFD
  // row, the 8-byte all-0xFF block at 0x1004 lies in A and is dropped, and the short data block at
  // 0x100C starts a run. The 5-byte row ends with a block of 0x100E - 0x100C = 2 bytes.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const Plan plan = PlanOperation(Small(), row.elements, OPERATION_UPGRADE);
    ASSERT_TRUE(plan.Ok()) << plan.FaultText();
    EXPECT_EQ(Rows(WritePass(plan, row.elements, row.transferSize, row.skipFF)), row.transfers);
  }
}

TEST(TransferPasses, BlockNumbersStayWithinSixteenBits) {
  // One byte per block, so a run outgrows wBlockNum quickly.
  const std::vector<ImageElement> elements = Elements({{0x100000, 70000}});
  // One kG sector of 0x20000 bytes holds all 70000 bytes, so only the block numbers can split the
  // run.
  const auto map = *SectorMap::Make(std::vector<Sector>{{0x100000, 0x20000, kG}});

  // With one byte per block, writes[i] carries block number i + 2 until 0xFFFE. So writes[65532] =
  // 65534 closes the first run and the next block restarts at 2. The element's bytes are never
  // 0xFF, so skipFF drops none of the 70000.
  const auto writes = WritePass(PlanOperation(map, elements, OPERATION_UPGRADE), elements, 1, true);
  ASSERT_EQ(writes.size(), 70000u);
  EXPECT_EQ(writes[65532].blockNum, 0xFFFE);
  EXPECT_EQ(writes[65533].blockNum, 2);  // a new run instead of 0xFFFF
  EXPECT_EQ(writes[65533].address, 0x100000u + 65533);
  // NewRun() is true on exactly two blocks: the first one and the one after 0xFFFE.
  EXPECT_EQ(std::count_if(writes.begin(), writes.end(), [](const Transfer& t) { return t.NewRun(); }), 2);

  // The read pass counts one further than writes, reaching 0xFFFF at reads[65533] before its
  // restart at reads[65534].
  const auto reads = ReadPass(PlanOperation(map, elements, OPERATION_UPLOAD), 1);
  ASSERT_EQ(reads.size(), 70000u);
  EXPECT_EQ(reads[65533].blockNum, 0xFFFF);
  EXPECT_EQ(reads[65534].blockNum, 2);
  EXPECT_EQ(reads[65534].address, 0x100000u + 65534);
  // A read's offset is into its element, so the last one-byte block sits at offset 69999.
  EXPECT_EQ(reads.back().offset, 69999u);
}

TEST(ReadPass, OneRunPerElementAcrossSectors) {
  // Reads follow element address order, one run per element, each starting at block 2. A run
  // crosses sector edges: element 2 runs from 0x1014 in B across C to 0x1030. Its block at 0x101C
  // spans both sectors, and its last block is 4 bytes short.
  const auto elements = Elements({{0x1010, 4}, {0x1000, 0x10}, {0x1014, 0x1C}});
  const auto reads = ReadPass(PlanOperation(Small(), elements, OPERATION_UPLOAD), 8);
  EXPECT_EQ(Rows(reads), (std::vector<TransferRow>{{0x1000, 1, 8, 2},
                                                    {0x1008, 1, 8, 3},
                                                    {0x1010, 0, 4, 2},
                                                    {0x1014, 2, 8, 2},
                                                    {0x101C, 2, 8, 3},
                                                    {0x1024, 2, 8, 4},
                                                    {0x102C, 2, 4, 5}}));
  // A plan made for upload has nothing to write, and one made for upgrade has nothing to read.
  EXPECT_TRUE(WritePass(PlanOperation(Small(), elements, OPERATION_UPLOAD), elements, 8, false).empty());
  EXPECT_TRUE(ReadPass(PlanOperation(Small(), elements, OPERATION_UPGRADE), 8).empty());
}

TEST(SkipUnchanged, ASectorIsLeftOnlyWhenItHoldsWhatAFullFlashLeaves) {
  // Image bytes 4..12 of A (erased by a flash), 4..8 of B (never erased), all of C.
  const auto elements = Elements({{0x1004, 8}, {0x1014, 4}, {0x1020, 16}});
  // HoldsErasedThenWritten compares bytes read from a sector, starting offset bytes in, with what
  // a full flash leaves there. In a sector the plan erases, image bytes must match and every other
  // byte must be 0xFF. In a sector it does not erase, only the image's bytes are compared.
  Plan plan = PlanOperation(Small(), elements, OPERATION_UPGRADE);
  ASSERT_TRUE(plan.Ok()) << plan.FaultText();
  ASSERT_EQ(plan.sectors.size(), 3u);
  // Each sector's state after a full flash, the not erased B's other bytes as 0x00.
  std::vector<std::vector<BYTE>> flashed(3, std::vector<BYTE>(16, 0xFF));
  // B's bytes outside the image are 0x00 rather than 0xFF, so a true result for B shows those
  // bytes are not compared.
  std::fill(flashed[1].begin(), flashed[1].end(), 0x00);
  std::copy_n(elements[0].data.begin(), 8, flashed[0].begin() + 4);
  std::copy_n(elements[1].data.begin(), 4, flashed[1].begin() + 4);
  flashed[2] = elements[2].data;

  struct Row {
    const char* what;
    std::size_t sector, offset, length;
    std::size_t changed;  // index into the range made different, or none
    bool holds;
  };
  // 99 lies past every row's length, so it marks a row where no byte is changed.
  constexpr std::size_t kNone = 99;
  // changed counts from offset. In the dirty-tail row, offset 12 and index 1 change sector byte
  // 13, which lies past A's image bytes 4..11 and must read 0xFF. In B, index 0 changes a byte
  // outside its image bytes 4..7, so B still holds.
  const Row rows[] = {
      {"as flashed", 0, 0, 16, kNone, true},
      {"an image byte differs", 0, 0, 16, 6, false},
      {"image bytes match, but a byte the erase would clear is not erased", 0, 0, 16, 14, false},
      {"... also before the image", 0, 0, 16, 0, false},
      {"a block in the middle, as flashed", 0, 8, 8, kNone, true},
      {"a block of the dirty tail alone", 0, 12, 4, 1, false},
      {"a sector never erased: only the image's bytes count", 1, 0, 16, 0, true},
      {"... and one of them differs", 1, 0, 16, 5, false},
      {"a sector the image fills", 2, 0, 16, kNone, true},
      {"... and its last byte differs", 2, 0, 16, 15, false},
      {"a range past the sector's end", 2, 8, 16, kNone, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<BYTE> device(row.length);
    for (std::size_t i = 0; i < row.length; ++i) {
      const std::size_t at = row.offset + i;
      // Bytes past the sector's 16 are filled with 0xFF, so the last row fails only because its
      // range runs past the sector's end.
      device[i] = at < 16 ? flashed[row.sector][at] : 0xFF;
    }
    // XOR with 0x0F flips the low four bits, so the changed byte always differs from what the
    // flash leaves.
    if (row.changed != kNone) device[row.changed] ^= 0x0F;
    EXPECT_EQ(HoldsErasedThenWritten(plan, plan.sectors[row.sector], elements, row.offset, device), row.holds);
  }

  // A and C unchanged: neither erased nor written; B still written, in one run of its own.
  EXPECT_EQ(DropUnchanged(plan, {true, false, true}), 2u);
  EXPECT_TRUE(ErasePass(plan).empty());
  EXPECT_EQ(Rows(WritePass(plan, elements, 8, true)), (std::vector<TransferRow>{{0x1014, 1, 4, 2}}));
}

TEST(SkipUnchanged, TheReadBackCoversEveryReadableTouchedSectorWhole) {
  // Each claims its sector and holds nothing until it is read.
  const auto elements = Elements({{S5 + 8, 4}, {S0 + 0x100, 4}, {S1, 4}});
  const Plan plan = PlanOperation(Mixed(), elements, OPERATION_UPGRADE);
  ASSERT_TRUE(plan.Ok()) << plan.FaultText();
  std::vector<Range> read;
  // SectorReadBack gives one element per touched readable sector, in address order, spanning the
  // whole sector with empty data, so the length comes from Size(). S0 is read whole, though the
  // image touches only 4 bytes at S0 + 0x100.
  for (const auto& e : SectorReadBack(plan)) {
    read.emplace_back(e.address, static_cast<DWORD>(e.Size()));
    EXPECT_TRUE(e.data.empty());
  }
  EXPECT_EQ(read, (std::vector<Range>{{S0, 0x4000}, {S5, 0x200}}));  // S1 cannot be read
}

}  // namespace
}  // namespace oskadi::dfuse
