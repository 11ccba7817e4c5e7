#pragma once
#include <string>
#include <string_view>

namespace oskadi::platform {

// UTF-8 <-> UTF-16. Malformed UTF-8 sequences become U+FFFD rather than
// being dropped, so two different inputs never silently become the same text.
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

// Overwrites a string's characters before it is released (passwords).
template <class S>
void WipeString(S& s) {
  volatile auto* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

}  // namespace oskadi::platform
