// Files on Windows: the regular file reader and the system's wording. Every
// file is opened through CreateFileW with its UTF-16 name and read as bytes:
// no C runtime text mode anywhere.
#include <windows.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/append_file.h"
#include "platform/file_error.h"
#include "platform/read_file.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace oskadi::platform {

// Asks the system for its message in a buffer it allocates, which LocalFree releases, and trims
// trailing CR, LF, spaces and full stops so the text fits after ". " in ThrowFileError's wording.
// When no message is found for, say, code 99999, the result is "System error 99999".
std::string WindowsErrorText(unsigned long code) {
  wchar_t* text = nullptr;
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::u16string wide;
  // n counts wide characters, and wchar_t and char16_t are both 16 bits on Windows, so the cast
  // keeps the text as it is.
  if (n > 0 && text) wide.assign(reinterpret_cast<const char16_t*>(text), n);
  if (text) ::LocalFree(text);
  while (!wide.empty() && (wide.back() == u'\r' || wide.back() == u'\n' || wide.back() == u' ' || wide.back() == u'.'))
    wide.pop_back();
  if (wide.empty()) return "System error " + std::to_string(code);
  return Utf16ToUtf8(wide);
}

// The same wording as ThrowFileError, with the system's text for a Windows error code in place of
// strerror.
void ThrowWindowsFileError(const char* what, const std::filesystem::path& path, unsigned long code) {
  ThrowFileError(what, path, WindowsErrorText(code));
}

// Only the types the C runtime's stat reports are named; anything else falls to "a special file".
const char* FileTypeName(unsigned st_mode) {
  switch (st_mode & S_IFMT) {
    case S_IFREG: return "a regular file";
    case S_IFDIR: return "a folder";
    case S_IFCHR: return "a character device";
    case S_IFIFO: return "a pipe";
    default: return "a special file";
  }
}

RegularFile::RegularFile(const std::filesystem::path& path) : path_(path) {
  // FILE_FLAG_BACKUP_SEMANTICS lets a folder be opened as well, so it reaches the EISDIR check
  // below; sharing read, write and delete leaves others free to change, rename or remove the file
  // while it is read.
  const HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) ThrowWindowsFileError("Cannot open file", path, ::GetLastError());
  const DWORD type = ::GetFileType(h);
  BY_HANDLE_FILE_INFORMATION info{};
  // Anything not on a disk is refused; only FILE_TYPE_PIPE is called a pipe, every other type is
  // reported as a character device.
  if (type != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info)) {
    ::CloseHandle(h);
    ThrowFileError("Cannot open file", path,
                   std::string("Not a regular file (") + (type == FILE_TYPE_PIPE ? "a pipe" : "a character device") + ")");
  }
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    ::CloseHandle(h);
    // EISDIR gives the C runtime's wording, so a folder is reported as on POSIX.
    ThrowFileError("Cannot open file", path, EISDIR);
  }
  handle_ = reinterpret_cast<std::intptr_t>(h);
  // The 64-bit size is joined from its two halves: high 1 and low 16 give 4294967312 bytes.
  size_ = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

RegularFile::~RegularFile() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::size_t RegularFile::ReadSome(void* data, std::size_t n, const char* what) {
  DWORD got = 0;
  // The request is capped at 1 GiB so it fits a DWORD; asked for 5 GiB, one call reads at most 1
  // GiB and the caller loops for the rest.
  const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
  if (!::ReadFile(reinterpret_cast<HANDLE>(handle_), data, ask, &got, nullptr))
    ThrowWindowsFileError(what, path_, ::GetLastError());
  return got;
}

AppendFile::~AppendFile() {
  if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool AppendFile::Open(const std::filesystem::path& path, std::string* why) {
  // FILE_APPEND_DATA alone makes every write land at the end; OPEN_ALWAYS creates a missing file.
  const HANDLE h = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    *why = WindowsErrorText(::GetLastError());
    return false;
  }
  const DWORD type = ::GetFileType(h);
  if (type != FILE_TYPE_DISK && type != FILE_TYPE_PIPE) {
    ::CloseHandle(h);
    *why = "not a regular file or a pipe";
    return false;
  }
  handle_ = reinterpret_cast<std::intptr_t>(h);
  return true;
}

bool AppendFile::Write(std::string_view text) {
  while (!text.empty()) {
    DWORD done = 0;
    // A call that fails or writes nothing ends with false; after a partial write the written part
    // is dropped and the loop goes round again.
    if (!::WriteFile(reinterpret_cast<HANDLE>(handle_), text.data(), static_cast<DWORD>(text.size()), &done, nullptr) ||
        done == 0)
      return false;
    text.remove_prefix(done);
  }
  return true;
}

}  // namespace oskadi::platform
