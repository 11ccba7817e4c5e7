#pragma once
// The bootloaders of the common STM32 families, as the simulated device plays
// them: identity, memory layouts, times and the ways each departs from the
// plain model. Each profile names the public record it is taken from.
#include <optional>
#include <string>
#include <vector>

#include "sim/dfu_device.h"

namespace oskadi::sim {

struct Profile {
  std::string name;    // "h743", as --device profile= takes it
  std::string family;  // "STM32H7", as the program names it
  std::string part;    // "STM32H743 rev V"
  DeviceConfig config;  // its timing is realistic at scale 1
};

// Every profile, in a fixed order.
const std::vector<Profile>& Profiles();
// The profile of that name (or alias, "f407" for "f405"); none when unknown.
std::optional<Profile> FindProfile(const std::string& name);
// The names, comma-separated, for help texts and errors.
std::string ProfileNames();

}  // namespace oskadi::sim
