#pragma once
// What a selected device's memory map allows, asked before anything is
// launched: whether an operation has memory to work on, how much memory a
// target has, where the firmware starts. Written over the map's sectors.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "dfuse/image.h"
#include "dfuse/types.h"
#include "ops/firmware.h"
#include "ops/selected_device.h"

namespace oskadi::ops {

// Why `operation` has nothing to work on in the map's first alternate
// ("alternate 0 has no erasable sector"), or none when a sector there has the
// right it needs. `note` is what the layer found wrong with that alternate's
// layout string, if anything.
std::optional<std::string> MapRefusal(const TDeviceMap& map, dfuse::DWORD operation, std::string_view note);

// Bytes of memory behind an alternate setting; for one the map lacks, the
// whole map's.
std::uint64_t MemoryBytes(const TDeviceMap& map, dfuse::BYTE alternate);

// The lowest address of alternate 0's memory: where its firmware starts
// unless told otherwise.
std::optional<dfuse::DWORD> FirmwareStart(const TDeviceMap& map);

// Why the firmware's image cannot go where it says on this device: a byte
// outside alternate 0's memory, or in a sector without the right `operation`
// needs, named with its address and the ranges that have it ("0x20000000 is
// outside the device's memory: alternate 0 (Internal Flash) is writeable at
// 0x08000000-0x080FFFFF"); none when it fits, and for faults of the image
// itself (overlapping elements, bytes past 4 GiB), which are the file's.
std::optional<std::string> ImageOutsideMemory(const TDeviceMap& map, const dfuse::Image& image,
                                              dfuse::DWORD operation);

// Why a file's targets cannot fit the device ("the file's image for alternate
// 0 holds ... bytes, more than the ... bytes of the device's memory"), or none.
std::optional<std::string> OversizedTarget(const TDeviceMap& map, std::span<const TTargetSummary> targets);

}  // namespace oskadi::ops
