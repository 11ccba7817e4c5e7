#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace oskadi::platform {

// UTF-8 <-> UTF-16. Malformed UTF-8 sequences become U+FFFD rather than
// being dropped, so two different inputs never silently become the same text.
std::u16string Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(std::u16string_view utf16);

// A path as UTF-8 text for messages and settings, and back: on Windows a
// path is UTF-16 and its narrow string() would go through the ANSI code page,
// turning a name like "Ω.dfu" into "O.dfu".
std::string PathText(const std::filesystem::path& path);
std::filesystem::path PathFromUtf8(std::string_view utf8);

// Overwrites a string's characters before it is released (passwords).
template <class S>
void WipeString(S& s) {
  volatile auto* p = s.data();
  for (std::size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

}  // namespace oskadi::platform
