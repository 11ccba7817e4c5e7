/*
 * Turns a sector map and an image's elements into a plan: the sectors an operation touches, each
 * with read, erase and write flags, and the pieces where an element overlaps a sector. WalkImage
 * builds the plan, and PlanOperation sets the flags for one operation. ErasePass, WritePass and
 * ForEachReadBlock turn the plan into an erase list and block transfers over runs of adjacent
 * pieces; blocks are aligned to the element's start and numbered from 2 in each run.
 * HoldsErasedThenWritten and DropUnchanged let a caller clear the erase and write flags of sectors
 * whose device bytes already match.
 */
#include "dfuse/plan.h"

#include <algorithm>

namespace oskadi::dfuse {
namespace {

// The sectors and pieces are emptied so no pass acts on a partial plan. need stays set because
// FaultText words its message by it.
Plan Refused(Plan plan, PlanFault::Kind kind, std::uint64_t address) {
  plan.sectors.clear();
  plan.pieces.clear();
  plan.fault = PlanFault{kind, address};
  return plan;
}

// Consecutive pieces of one element, without a gap, in sectors that `wanted`
// accepts: what one stream of blocks covers.
struct Run {
  std::size_t first = 0;  // index into Plan::pieces
  std::size_t count = 0;
};

template <class Wanted>
std::vector<Run> RunsOf(const Plan& plan, Wanted wanted) {
  std::vector<Run> runs;
  for (std::size_t i = 0; i < plan.pieces.size(); ++i) {
    const Piece& p = plan.pieces[i];
    if (!wanted(plan.sectors[p.sector])) continue;
    if (!runs.empty()) {
      Run& r = runs.back();
      const Piece& last = plan.pieces[r.first + r.count - 1];
      // A piece extends the current run only if it directly follows the run's last piece in the
      // list, belongs to the same element and starts where that piece ends. A skipped piece or an
      // address gap starts a new run.
      if (r.first + r.count == i && last.element == p.element && last.End() == p.address) {
        ++r.count;
        continue;
      }
    }
    runs.push_back({i, 1});
  }
  return runs;
}

// Calls block(offset, length) for the blocks of a run, aligned to the start
// of its element.
template <class Block>
void ForEachBlock(const Plan& plan, const Run& run, WORD transferSize, Block block) {
  const Piece& first = plan.pieces[run.first];
  const Piece& last = plan.pieces[run.first + run.count - 1];
  const std::size_t end = last.offset + last.size;
  for (std::size_t off = first.offset; off < end;) {
    // Blocks end on multiples of transferSize counted from the element's start. With transferSize
    // 1024, first offset 1500 and end 4000, the blocks are 548 bytes at 1500, 1024 at 2048 and 928
    // at 3072.
    const std::size_t len = std::min<std::size_t>(transferSize - off % transferSize, end - off);
    block(off, static_cast<WORD>(len));
    off += len;
  }
}

}  // namespace

std::string Plan::FaultText() const {
  if (!fault) return {};
  switch (fault->kind) {
    case PlanFault::Kind::kPast4GiB: return "element at " + HexAddress(fault->address) + " runs past 4 GiB";
    case PlanFault::Kind::kOverlap: return "elements overlap at " + HexAddress(fault->address);
    case PlanFault::Kind::kOutsideMap:
    case PlanFault::Kind::kLacksRight:
      // Named after what the operation needed there; a byte in no sector has no right at all.
      if (need & BIT_WRITEABLE) return HexAddress(fault->address) + " is not writeable";
      if (need & BIT_READABLE) return HexAddress(fault->address) + " is not readable";
      if (need & BIT_ERASABLE) return HexAddress(fault->address) + " is not erasable";
      return HexAddress(fault->address) + " is outside the memory map";
  }
  return {};
}

Plan WalkImage(const SectorMap& map, std::span<const ImageElement> elements, BYTE need, Outside outside) {
  Plan plan;
  plan.need = need;
  // This check comes first because the walk below needs sorted elements that do not overlap.
  if (const RangeCheck check = CheckRangesOf(elements); !check.Ok()) {
    const auto& e = elements[check.index];
    return check.fault == RangeFault::kPast4GiB ? Refused(std::move(plan), PlanFault::Kind::kPast4GiB, e.address)
                                                : Refused(std::move(plan), PlanFault::Kind::kOverlap, e.address);
  }
  std::vector<std::size_t> order;
  order.reserve(elements.size());
  // Elements of size zero are left out, and the others are walked in address order.
  for (std::size_t i = 0; i < elements.size(); ++i)
    if (elements[i].Size() != 0) order.push_back(i);
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return elements[a].address < elements[b].address; });

  const auto sectors = map.Sectors();
  const bool refuse = outside == Outside::kRefuse;
  std::size_t k = 0;  // elements do not overlap, so the sectors are met in order
  for (const std::size_t index : order) {
    const ImageElement& e = elements[index];
    std::uint64_t at = e.address;
    const std::uint64_t end = at + e.Size();
    while (at < end) {
      while (k < sectors.size() && sectors[k].End() <= at) ++k;
      // No sector covers `at`. When outside bytes are not refused, the walk skips to the next
      // sector's start or to the element's end.
      if (k == sectors.size() || sectors[k].address > at) {
        if (refuse) return Refused(std::move(plan), PlanFault::Kind::kOutsideMap, at);
        at = k == sectors.size() ? end : std::min<std::uint64_t>(end, sectors[k].address);
        continue;
      }
      const Sector& s = sectors[k];
      const std::uint64_t piece_end = std::min(end, s.End());
      // A sector without the needed right adds no piece unless the walk refuses. Its bytes are
      // then left out of the plan.
      if (!s.Has(need)) {
        if (refuse) return Refused(std::move(plan), PlanFault::Kind::kLacksRight, at);
      } else {
        // Adjacent elements in one sector share one planned-sector entry, because elements come
        // sorted and sectors are met in order.
        if (plan.sectors.empty() || plan.sectors.back().sector.address != s.address)
          plan.sectors.push_back({s, plan.pieces.size(), 0});
        // The piece records its address, the element's index, its offset in the element, its
        // length and its planned sector's index.
        plan.pieces.push_back({static_cast<DWORD>(at), index, static_cast<std::size_t>(at - e.address),
                               static_cast<std::size_t>(piece_end - at), plan.sectors.size() - 1});
        ++plan.sectors.back().pieceCount;
      }
      at = piece_end;
    }
  }
  return plan;
}

Plan PlanOperation(const SectorMap& map, std::span<const ImageElement> elements, DWORD operation) {
  Plan plan;
  const BYTE right = RightFor(operation);
  // An operation for which RightFor gives 0 yields an empty plan without a fault.
  if (right == 0) return plan;
  // An erase lists every sector it touches and erases those that have the
  // right; a read or a write needs it of every byte.
  plan = WalkImage(map, elements, operation == OPERATION_ERASE ? BYTE{0} : right, Outside::kRefuse);
  // An upload only reads. Every other operation erases the sectors that have the erase right, and
  // only an upgrade also writes.
  for (auto& s : plan.sectors) {
    s.read = operation == OPERATION_UPLOAD;
    s.erase = operation != OPERATION_UPLOAD && s.sector.Has(RightFor(OPERATION_ERASE));
    s.write = operation == OPERATION_UPGRADE;
  }
  return plan;
}

std::span<const BYTE> BytesOf(const Piece& piece, std::span<const ImageElement> elements) {
  const std::span<const BYTE> data = elements[piece.element].Bytes();
  // A piece of a map-made element can lie past the bytes read so far, so the result can be empty
  // or shorter than the piece.
  if (piece.offset >= data.size()) return {};
  return data.subspan(piece.offset, std::min(piece.size, data.size() - piece.offset));
}

std::vector<Sector> ErasePass(const Plan& plan) {
  std::vector<Sector> out;
  for (const auto& s : plan.sectors)
    if (s.erase) out.push_back(s.sector);
  return out;
}

std::vector<Transfer> WritePass(const Plan& plan, std::span<const ImageElement> elements, WORD transferSize,
                                bool skipErasedFF) {
  std::vector<Transfer> out;
  // A zero transfer size would make ForEachBlock divide by zero, so it yields no transfers.
  if (transferSize == 0) return out;
  for (const Run& run : RunsOf(plan, [](const PlannedSector& s) { return s.write; })) {
    const Piece& first = plan.pieces[run.first];
    const ImageElement& e = elements[first.element];
    std::size_t piece = run.first;  // the first piece the current block reaches into
    bool newRun = true;
    WORD blockNum = 2;
    ForEachBlock(plan, run, transferSize, [&](std::size_t off, WORD len) {
      const BYTE* data = e.Bytes().data() + off;
      const DWORD address = e.address + static_cast<DWORD>(off);
      const std::uint64_t end = std::uint64_t{address} + len;
      while (plan.pieces[piece].End() <= address) ++piece;
      // An all-0xFF block is skipped only if every piece it spans lies in a sector being erased;
      // erased bytes are taken to read 0xFF, as HoldsErasedThenWritten also assumes.
      if (skipErasedFF && std::all_of(data, data + len, [](BYTE b) { return b == 0xFF; })) {
        bool erased = true;
        for (std::size_t p = piece; p < run.first + run.count && plan.pieces[p].address < end; ++p)
          erased = erased && plan.sectors[plan.pieces[p].sector].erase;
        if (erased) {
          newRun = true;  // resume after the gap with a fresh address
          return;
        }
      }
      // When the counter reaches 0xFFFF, the block gets 2 and starts a new run instead. Write
      // blocks are therefore numbered 2 to 0xFFFE.
      if (blockNum == 0xFFFF) newRun = true;
      if (newRun) blockNum = 2;
      out.push_back({address, first.element, off, len, blockNum});
      ++blockNum;
      newRun = false;
    });
  }
  return out;
}

bool ForEachReadBlock(const Plan& plan, WORD transferSize, const std::function<bool(const Transfer&)>& block) {
  // With no transfer size there is nothing to read, and the walk reports completion.
  if (transferSize == 0) return true;
  for (const Run& run : RunsOf(plan, [](const PlannedSector& s) { return s.read; })) {
    const Piece& first = plan.pieces[run.first];
    // base is the element's start address, so an element offset from ForEachBlock maps directly to
    // a device address.
    const DWORD base = first.address - static_cast<DWORD>(first.offset);
    WORD blockNum = 2;
    bool go = true;
    ForEachBlock(plan, run, transferSize, [&](std::size_t off, WORD len) {
      // Once the callback returns false, the rest of the run's blocks are skipped and the walk
      // returns false.
      if (!go) return;
      go = block({base + static_cast<DWORD>(off), first.element, off, len, blockNum});
      // Unlike WritePass, reads do use number 0xFFFF before wrapping back to 2.
      blockNum = blockNum == 0xFFFF ? 2 : blockNum + 1;
    });
    if (!go) return false;
  }
  return true;
}

std::vector<ImageElement> SectorReadBack(const Plan& plan) {
  std::vector<ImageElement> out;
  for (const auto& s : plan.sectors)
    if (s.sector.Readable()) {
      ImageElement e{s.sector.address, {}};
      e.claimed = s.sector.size;  // filled as it is read
      out.push_back(std::move(e));
    }
  return out;
}

bool HoldsErasedThenWritten(const Plan& plan, const PlannedSector& s, std::span<const ImageElement> elements,
                            std::size_t offset, std::span<const BYTE> device) {
  const std::uint64_t begin = std::uint64_t{s.sector.address} + offset, end = begin + device.size();
  // A device range that runs past the sector's end never matches.
  if (end > s.sector.End()) return false;
  std::uint64_t at = begin;  // bytes before `at` are checked
  const auto gap = [&](std::uint64_t upto) {
    // Bytes covered by no piece must read 0xFF in a sector that is erased. In a sector left
    // untouched they are accepted as they are.
    if (!s.erase) return true;  // left as it is: anything matches
    for (; at < upto; ++at)
      if (device[at - begin] != 0xFF) return false;
    return true;
  };
  for (const Piece& p : plan.PiecesIn(s)) {
    if (p.End() <= at) continue;
    if (p.address >= end) break;
    if (!gap(p.address)) return false;
    at = std::max<std::uint64_t>(at, p.address);
    const std::uint64_t stop = std::min<std::uint64_t>(end, p.End());
    // Compares the image's bytes with the device's over the overlap [at, stop). BytesOf is empty
    // or shorter for a map-made element not yet read.
    const auto image = BytesOf(p, elements).subspan(at - p.address, stop - at);
    if (!std::equal(image.begin(), image.end(), device.begin() + static_cast<std::ptrdiff_t>(at - begin)))
      return false;
    at = stop;
  }
  return gap(end);
}

std::size_t DropUnchanged(Plan& plan, const std::vector<bool>& unchanged) {
  std::size_t dropped = 0;
  // The flags match plan.sectors by index, and extra entries on either side are ignored. A dropped
  // sector keeps its read flag and stays in the plan.
  for (std::size_t i = 0; i < plan.sectors.size() && i < unchanged.size(); ++i) {
    if (!unchanged[i]) continue;
    auto& s = plan.sectors[i];
    s.erase = s.write = false;
    ++dropped;
  }
  return dropped;
}

}  // namespace oskadi::dfuse
