#pragma once
// Windows only: the system's own wording for a GetLastError() code.
#include <filesystem>
#include <string>

namespace oskadi::platform {

std::string WindowsErrorText(unsigned long code);
[[noreturn]] void ThrowWindowsFileError(const char* what, const std::filesystem::path& path, unsigned long code);

}  // namespace oskadi::platform
