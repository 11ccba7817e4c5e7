/*
 * Gives the Windows side: a LockedFile holds a handle with an exclusive lock over every offset
 * from construction to destruction, and each read or write sets the file pointer itself, as all
 * share the one handle. Replace rewrites the content in place under that lock. RunShellCommand
 * runs the command through _wpopen and reads its output as bytes.
 */
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/file_error.h"
#include "platform/locked_file.h"
#include "platform/text.h"
#include "platform/win_error.h"

namespace oskadi::platform {

namespace {

HANDLE Handle(void* h) { return static_cast<HANDLE>(h); }

}  // namespace

LockedFile::LockedFile(std::filesystem::path path, bool create) : path_(std::move(path)) {
  // Sharing read and write lets other stations open the file too and wait in LockFileEx for their
  // turn.
  const HANDLE h = ::CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                 create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) ThrowWindowsFileError("Cannot open file", path_, ::GetLastError());
  OVERLAPPED at{};
  // Without LOCKFILE_FAIL_IMMEDIATELY this waits; MAXDWORD for both halves covers every offset,
  // including bytes past the current end, so appends stay under the lock.
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &at)) {
    const DWORD err = ::GetLastError();
    ::CloseHandle(h);
    ThrowWindowsFileError("Cannot lock file", path_, err);
  }
  handle_ = h;
}

LockedFile::~LockedFile() {
  if (handle_) ::CloseHandle(Handle(handle_));  // the lock goes with it
}

std::string LockedFile::Read(std::size_t limit) {
  std::string text;
  LARGE_INTEGER zero{};
  // Rewinds first, since an earlier Append leaves the pointer at the end.
  if (!::SetFilePointerEx(Handle(handle_), zero, nullptr, FILE_BEGIN))
    ThrowWindowsFileError("Cannot read file", path_, ::GetLastError());
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(Handle(handle_), buf, sizeof buf, &n, nullptr))
      ThrowWindowsFileError("Cannot read file", path_, ::GetLastError());
    if (n == 0) return text;
    text.append(buf, n);
    // As on POSIX, a file of exactly `limit` bytes passes and one byte more fails.
    if (text.size() > limit) ThrowFileError("Cannot use", path_, "it is larger than " + std::to_string(limit) + " bytes");
  }
}

// Here the file is rewritten in place under its lock: a file another
// station holds open cannot be replaced by a rename on Windows.
void LockedFile::Replace(const std::string& text) {
  LARGE_INTEGER zero{};
  DWORD n = 0;
  // SetEndOfFile cuts off old content longer than the new: a 10-byte file replaced by 4 bytes ends
  // 4 bytes long; FlushFileBuffers puts it on the disk.
  if (!::SetFilePointerEx(Handle(handle_), zero, nullptr, FILE_BEGIN) ||
      !::WriteFile(Handle(handle_), text.data(), static_cast<DWORD>(text.size()), &n, nullptr) || n != text.size() ||
      !::SetEndOfFile(Handle(handle_)) || !::FlushFileBuffers(Handle(handle_)))
    ThrowWindowsFileError("Cannot write file", path_, ::GetLastError());
}

void LockedFile::Append(const std::string& text) {
  LARGE_INTEGER zero{};
  DWORD n = 0;
  // Moves to the end before writing, since Read and Replace leave the pointer elsewhere.
  if (!::SetFilePointerEx(Handle(handle_), zero, nullptr, FILE_END) ||
      !::WriteFile(Handle(handle_), text.data(), static_cast<DWORD>(text.size()), &n, nullptr) || n != text.size() ||
      !::FlushFileBuffers(Handle(handle_)))
    ThrowWindowsFileError("Cannot write file", path_, ::GetLastError());
}

ShellResult RunShellCommand(const std::string& command, const std::vector<std::pair<std::string, std::string>>& env,
                            std::size_t limit) {
  ShellResult result;
  // The variables are set in this process's own environment, which the child inherits; they stay
  // set after return.
  for (const auto& [name, value] : env) {
    const std::u16string n = Utf8ToUtf16(name), v = Utf8ToUtf16(value);
    ::SetEnvironmentVariableW(reinterpret_cast<const wchar_t*>(n.c_str()), reinterpret_cast<const wchar_t*>(v.c_str()));
  }
  const std::u16string wide = Utf8ToUtf16(command);
  // "rb" reads the output as bytes, with no CRLF translation.
  FILE* pipe = ::_wpopen(reinterpret_cast<const wchar_t*>(wide.c_str()), L"rb");
  if (!pipe) {
    result.error = "the command could not be started";
    return result;
  }
  char buf[4096];
  // Reading goes on past the limit and drops the excess, so the command is never left writing to a
  // full pipe.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;)
    if (result.out.size() < limit) result.out.append(buf, std::min(n, limit - result.out.size()));
  // The status is what _pclose returns for the command processor, -1 when it fails.
  result.status = ::_pclose(pipe);
  return result;
}

}  // namespace oskadi::platform
