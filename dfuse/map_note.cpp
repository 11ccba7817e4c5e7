/*
 * Joins the notes into one line of "alternate N: reason" entries separated by "; ". No notes give
 * an empty string.
 */
#include "dfuse/map_note.h"

namespace oskadi::dfuse {

std::string MapNotesText(const std::vector<TMapNote>& notes) {
  std::string text;
  for (const auto& n : notes)
    text += (text.empty() ? "" : "; ") + ("alternate " + std::to_string(n.alternate) + ": " + n.reason);
  return text;
}

}  // namespace oskadi::dfuse
