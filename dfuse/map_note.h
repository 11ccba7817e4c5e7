#pragma once
// What an alternate setting's memory-layout string had wrong, as the layer
// found it when it read the device: such an alternate has no sectors, and a
// caller that refuses an operation for it can say why.
#include <string>
#include <vector>

#include "dfuse/types.h"

namespace oskadi::dfuse {

struct TMapNote {
  BYTE alternate = 0;  // bAlternateSetting
  std::string reason;  // "bad sector count at offset 12"
  friend bool operator==(const TMapNote&, const TMapNote&) = default;
};

// "alternate 0: bad sector count at offset 12", several joined with "; ":
// the words the log and the tool's list print.
std::string MapNotesText(const std::vector<TMapNote>& notes);

}  // namespace oskadi::dfuse
