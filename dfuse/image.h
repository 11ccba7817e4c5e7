#pragma once
// The layer's in-memory image: what an image handle stands for.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "dfuse/address_range.h"
#include "dfuse/types.h"

namespace oskadi::dfuse {

struct ImageElement {
  DWORD address = 0;
  std::vector<BYTE> data;
  // An element of a map-made image stands for its sector before the device
  // is read: it is `claimed` bytes long while `data` holds only what was read
  // so far (nothing at first), and reads as zeros past that. 0 for an element
  // that holds all its bytes. Never changed while an operation runs, so the
  // size can be asked meanwhile.
  std::size_t claimed = 0;
  // Bytes lent by another image, read in place of `data` (then empty) and
  // never written: the firmware every device's run shares is held once, not
  // once per device. `lender` keeps them alive; `claimed` is 0.
  std::span<const BYTE> lent = {};
  std::shared_ptr<const void> lender = nullptr;

  bool Lent() const { return lender != nullptr; }
  std::size_t Size() const { return claimed != 0 ? claimed : Lent() ? lent.size() : data.size(); }
  // Whether every byte is held (in `data`, or lent).
  bool Held() const { return Lent() || claimed == 0 || data.size() == claimed; }
  // The bytes held: all of them, or those of a map-made element read so far.
  std::span<const BYTE> Bytes() const { return Lent() ? lent : std::span<const BYTE>(data); }
  AddressRange Range() const { return {address, Size()}; }
};

// The bytes a map-made image holds, kept outside memory: a backup's reads go
// to disk as the device gives them, so memory holds a block whatever the
// device serves. Appended in element order, from the first byte of the first
// element; read back at any offset.
class ImageSpool {
 public:
  virtual ~ImageSpool() = default;
  virtual std::uint64_t Size() const = 0;
  // Throws std::exception (a file error) when the bytes cannot be kept.
  virtual void Append(std::span<const BYTE> bytes) = 0;
  // Copies out bytes [offset, offset + out.size()), all within Size(); throws as Append.
  virtual void ReadAt(std::uint64_t offset, std::span<BYTE> out) const = 0;
  // Forgets every byte.
  virtual void Clear() = 0;
};

// Where an image's elements came from. Fitting an image to a memory map may
// drop the parts of a map-made image the operation cannot touch; an image of
// data (from a file, or built by a caller) is never cut down silently.
enum class ImageOrigin { kData, kMapping };

// One target of a DfuSe file, or an image built from a memory map: the
// alternate setting it belongs to, its name and its elements in order.
struct Image {
  BYTE alternate = 0;
  std::string name;
  std::vector<ImageElement> elements;
  ImageOrigin origin = ImageOrigin::kData;
  // A map-made image's: where an upload puts the bytes of its elements,
  // whose `data` then stays empty (they are `claimed` long). Shared by the
  // image's duplicates.
  std::shared_ptr<ImageSpool> spool = nullptr;
};

// An image like `source` whose elements borrow its bytes instead of copying
// them: `source` stays unchanged, and alive while the borrower lives.
inline Image Borrow(const std::shared_ptr<const Image>& source) {
  Image out{source->alternate, source->name, {}, source->origin, source->spool};
  out.elements.reserve(source->elements.size());
  for (const ImageElement& e : source->elements) {
    if (e.Lent() || !e.Held()) {
      out.elements.push_back(e);  // already shared, or a map's element with nothing much to share
      continue;
    }
    ImageElement copy{e.address, {}, 0};
    copy.lent = e.Bytes();
    copy.lender = source;
    out.elements.push_back(std::move(copy));
  }
  return out;
}

}  // namespace oskadi::dfuse
