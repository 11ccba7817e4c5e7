#pragma once
// The one walk of an image's elements over a target's sectors. Every device
// operation and every fitting of an image to a map is made from it: which
// sectors the image touches, in address order, which of its bytes fall in
// each, and what is done there. Erase and write are then separate passes
// over that plan, so each sector is erased once, before any write.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dfuse/image.h"
#include "dfuse/sector.h"
#include "dfuse/types.h"

namespace oskadi::dfuse {

// What bytes outside every sector, or in a sector without the right, mean:
// a fault of the plan, or bytes the plan leaves out.
enum class Outside { kRefuse, kSkip };

// Bytes of one element that fall in one sector.
struct Piece {
  DWORD address = 0;
  std::size_t element = 0;  // index into the walked elements
  std::size_t offset = 0;   // of the first byte within its element
  std::size_t size = 0;
  std::size_t sector = 0;   // index into Plan::sectors
  std::uint64_t End() const { return std::uint64_t{address} + size; }
};

struct PlannedSector {
  Sector sector;
  std::size_t firstPiece = 0;  // its pieces in Plan::pieces
  std::size_t pieceCount = 0;
  bool read = false;   // the image's bytes here are read back
  bool erase = false;  // erased once, before any write
  bool write = false;  // the image's bytes here are written
};

struct PlanFault {
  enum class Kind { kPast4GiB, kOverlap, kOutsideMap, kLacksRight };
  Kind kind = Kind::kOutsideMap;
  std::uint64_t address = 0;  // the first byte at fault
};

struct Plan {
  BYTE need = 0;                       // the rights every planned byte's sector has
  std::vector<PlannedSector> sectors;  // touched, in address order
  std::vector<Piece> pieces;           // in address order; each within one sector
  std::optional<PlanFault> fault;      // with a fault, nothing is planned

  bool Ok() const { return !fault; }
  std::span<const Piece> PiecesIn(const PlannedSector& s) const {
    return std::span<const Piece>(pieces).subspan(s.firstPiece, s.pieceCount);
  }
  // "0x08008000 is not writeable", "element at 0xFFFFFFFF runs past 4 GiB", ...
  std::string FaultText() const;
};

// The walk. `need` is the rights each byte's sector must have (0: only that
// the byte is in a sector). Elements may come in any order; empty ones are
// passed over. Elements past 4 GiB or over each other are a fault whatever
// `outside` says.
Plan WalkImage(const SectorMap& map, std::span<const ImageElement> elements, BYTE need, Outside outside);

// The plan of a device operation, with the rights RightFor names:
//  - OPERATION_UPLOAD: every byte readable; read;
//  - OPERATION_ERASE: every byte in the map; the erasable sectors erased;
//  - OPERATION_UPGRADE: every byte writeable; the erasable sectors erased,
//    then written.
// Any other operation gives an empty plan.
Plan PlanOperation(const SectorMap& map, std::span<const ImageElement> elements, DWORD operation);

// The bytes of a piece its element holds: all of them, or, in a map-made
// element not read yet, only those read so far (often none); the rest read
// as zeros.
std::span<const BYTE> BytesOf(const Piece& piece, std::span<const ImageElement> elements);

// One DNLOAD or UPLOAD data block.
struct Transfer {
  DWORD address = 0;
  std::size_t element = 0;
  std::size_t offset = 0;  // within its element
  WORD length = 0;
  WORD blockNum = 2;  // 2 opens a run: the address pointer is set first
  bool NewRun() const { return blockNum == 2; }
};

// The sectors to erase, in address order, each once.
std::vector<Sector> ErasePass(const Plan& plan);

// The blocks that write the plan: runs of whole transfer-size blocks aligned
// to each element's start (the last one shorter). With skipErasedFF a block
// of 0xFF bytes lying wholly in sectors this plan erases is not sent, since
// erased flash already reads 0xFF; the next block then opens a new run. The
// 16-bit wBlockNum never reaches 0xFFFF: a new run starts before it. The
// elements hold all their bytes (ImageElement::Held).
std::vector<Transfer> WritePass(const Plan& plan, std::span<const ImageElement> elements, WORD transferSize,
                                bool skipErasedFF);

// The blocks that read the plan back, one at a time: per element, runs of up
// to 65534 blocks (wBlockNum 2 to 0xFFFF), aligned to the element's start.
// There is no list of them: reading a large map holds only the block at
// hand. `block` returns false to stop; the result is false when it did.
bool ForEachReadBlock(const Plan& plan, WORD transferSize, const std::function<bool(const Transfer&)>& block);

// Skipping unchanged sectors. A sector's state after a full flash is
// ErasedThenWritten: 0xFF where the plan erases it, then the image's bytes
// over that. In a sector the plan does not erase, only the image's bytes are
// known; the rest stays as it is.

// Empty elements, one per planned sector that can be read, each claiming the whole
// sector and filled as it is read: the buffers that read the sectors back (read plan:
// PlanOperation(map, them, OPERATION_UPLOAD)).
std::vector<ImageElement> SectorReadBack(const Plan& plan);

// Whether `device`, the bytes at `offset` into sector `s` as the device holds
// them, equal the sector's ErasedThenWritten state over that range.
bool HoldsErasedThenWritten(const Plan& plan, const PlannedSector& s, std::span<const ImageElement> elements,
                            std::size_t offset, std::span<const BYTE> device);

// Drops the sectors that already hold their ErasedThenWritten state, as
// `unchanged` says by index into Plan::sectors: neither erased nor written.
// Returns how many were dropped.
std::size_t DropUnchanged(Plan& plan, const std::vector<bool>& unchanged);

}  // namespace oskadi::dfuse
