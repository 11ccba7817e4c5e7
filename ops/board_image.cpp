/*
 * Lays per-board patches over a copy of the shared image and checks the ranges a run keeps from
 * the device. PatchedImage does the byte work, and PatchedFirmware wraps it in a copied load whose
 * matching target summary is rebuilt from the new elements. KeptOverlap and KeptInErasedSectors
 * compare kept or read ranges with the image, the stamps and the erasable sectors.
 */
#include "ops/board_image.h"

#include <algorithm>

#include "dfuse/plan.h"
#include "dfuse/sector.h"

namespace oskadi::ops {

using namespace dfuse;

namespace {

std::string KeptText(const AddressRange& r) {
  return "--keep " + HexAddress(r.address) + ":" + std::to_string(r.size);
}

// The first byte both ranges hold, if any.
std::optional<std::uint64_t> Common(const AddressRange& a, const AddressRange& b) {
  // Overlap runs from the later start to the earlier end; when from is not below to, nothing is
  // shared.
  const std::uint64_t from = std::max(a.address, b.address), to = std::min(a.End(), b.End());
  if (from < to) return from;
  return std::nullopt;
}

}  // namespace

Image PatchedImage(const Image& image, std::span<const TPatch> patches) {
  Image out = image;
  for (const TPatch& p : patches) {
    const std::uint64_t end = p.Range().End();
    // One flag per patch byte, set when some element takes that byte; the unset ones become new
    // elements below.
    std::vector<bool> covered(p.bytes.size(), false);
    for (ImageElement& e : out.elements) {
      const std::uint64_t from = std::max<std::uint64_t>(e.address, p.address);
      const std::uint64_t to = std::min<std::uint64_t>(e.Range().End(), end);
      if (from >= to) continue;
      // An element whose data is shorter than its size is grown first, so writing anywhere in its
      // range stays inside the vector.
      if (e.data.size() < e.Size()) e.data.resize(e.Size());
      for (std::uint64_t a = from; a < to; ++a) {
        e.data[a - e.address] = p.bytes[a - p.address];
        covered[a - p.address] = true;
      }
    }
    // The rest of the patch, in runs, as elements of their own.
    for (std::size_t i = 0; i < covered.size();) {
      if (covered[i]) {
        ++i;
        continue;
      }
      // Example: an 8-byte patch whose first four bytes landed in an element leaves flags
      // TTTTFFFF, so one 4-byte element is added at the patch's address plus 4.
      std::size_t j = i;
      while (j < covered.size() && !covered[j]) ++j;
      ImageElement e;
      e.address = static_cast<DWORD>(p.address + i);
      e.data.assign(p.bytes.begin() + static_cast<std::ptrdiff_t>(i), p.bytes.begin() + static_cast<std::ptrdiff_t>(j));
      // Added elements join out.elements before the next patch runs, so a later patch overwrites
      // an earlier one where they meet.
      out.elements.push_back(std::move(e));
      i = j;
    }
  }
  std::stable_sort(out.elements.begin(), out.elements.end(),
                   [](const ImageElement& a, const ImageElement& b) { return a.address < b.address; });
  return out;
}

std::shared_ptr<const TFirmwareLoad> PatchedFirmware(const TFirmwareLoad& load, const Image& original,
                                                     std::span<const TPatch> patches) {
  auto copy = std::make_shared<TFirmwareLoad>(load);
  if (patches.empty()) return copy;
  auto image = std::make_shared<const Image>(PatchedImage(original, patches));
  // The summary the map checks measure follows the image it stands for.
  for (TTargetSummary& t : copy->firmware.targets)
    if (t.alternate == image->alternate) {
      t.elements = image->elements.size();
      t.bytes = 0;
      t.ranges.clear();
      for (const auto& e : image->elements) {
        t.bytes += e.Size();
        t.ranges.push_back(e.Range());
      }
      break;
    }
  copy->firmware.image = std::move(image);
  return copy;
}

std::optional<std::string> KeptOverlap(std::span<const AddressRange> kept, std::span<const AddressRange> image,
                                       std::span<const AddressRange> written) {
  // Per kept range, the image is checked first, then the stamps, then earlier kept ranges; the
  // first hit decides the sentence, and a clashing kept pair is reported once, named from the
  // later range.
  for (std::size_t i = 0; i < kept.size(); ++i) {
    for (const AddressRange& e : image)
      if (const auto at = Common(kept[i], e))
        return KeptText(kept[i]) + " overlaps the image's bytes at " + HexAddress(*at);
    for (const AddressRange& w : written)
      if (const auto at = Common(kept[i], w)) return KeptText(kept[i]) + " overlaps --stamp at " + HexAddress(*at);
    for (std::size_t j = 0; j < i; ++j)
      if (const auto at = Common(kept[i], kept[j])) return KeptText(kept[i]) + " overlaps " + KeptText(kept[j]);
  }
  return std::nullopt;
}

std::vector<TPatch> KeptInErasedSectors(const TDeviceMap& map, const Image& image, std::span<const TPatch> read) {
  std::vector<TPatch> out;
  if (map.Empty()) return out;
  // Only the map's first entry gives the sectors; an empty map, or one that yields no sector map,
  // keeps nothing.
  const auto sectors = SectorMap::Make(SectorsOf(map[0]));
  if (!sectors) return out;
  const Plan plan = WalkImage(*sectors, image.elements, 0, Outside::kSkip);
  for (const PlannedSector& s : plan.sectors) {
    if (!s.sector.Erasable()) continue;
    for (const TPatch& p : read) {
      const std::uint64_t from = std::max<std::uint64_t>(s.sector.address, p.address);
      const std::uint64_t to = std::min<std::uint64_t>(s.sector.End(), p.Range().End());
      if (from >= to) continue;
      // A read patch spanning two erased sectors yields one clipped part per sector, in sector
      // order.
      TPatch part;
      part.address = static_cast<DWORD>(from);
      part.bytes.assign(p.bytes.begin() + static_cast<std::ptrdiff_t>(from - p.address),
                        p.bytes.begin() + static_cast<std::ptrdiff_t>(to - p.address));
      out.push_back(std::move(part));
    }
  }
  return out;
}

}  // namespace oskadi::ops
