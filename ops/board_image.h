#pragma once
// One board's own copy of the firmware: the shared image with the board's
// data laid over it (a stamped value, bytes kept from the device's memory).
// The shared firmware is never changed; each board gets a copy.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dfuse/address_range.h"
#include "dfuse/image.h"
#include "dfuse/types.h"
#include "ops/firmware.h"
#include "ops/selected_device.h"

namespace oskadi::ops {

// Bytes to lay over the image at an address.
struct TPatch {
  dfuse::DWORD address = 0;
  std::vector<dfuse::BYTE> bytes;
  dfuse::AddressRange Range() const { return {address, bytes.size()}; }
};

// `image` with each patch in place: its bytes replace the image's where the
// image has some, and are added as elements of their own where it has none.
// Elements come out in address order.
dfuse::Image PatchedImage(const dfuse::Image& image, std::span<const TPatch> patches);

// The firmware with its image patched; the rest (file, CRC, kind) as it was,
// so that a board's copy still names the file it came from.
std::shared_ptr<const TFirmwareLoad> PatchedFirmware(const TFirmwareLoad& load, const dfuse::Image& image,
                                                     std::span<const TPatch> patches);

// The first range of `kept` that the image's bytes or one of `written` fall
// into, as a sentence ("--keep 0x08004000:16 overlaps the image's bytes at
// 0x08004008"), or none.
std::optional<std::string> KeptOverlap(std::span<const dfuse::AddressRange> kept, std::span<const dfuse::AddressRange> image,
                                       std::span<const dfuse::AddressRange> written);

// Of bytes read from the device, the parts in the sectors a flash of `image`
// erases: those must be written back, the rest of them is never touched.
std::vector<TPatch> KeptInErasedSectors(const TDeviceMap& map, const dfuse::Image& image,
                                        std::span<const TPatch> read);

}  // namespace oskadi::ops
