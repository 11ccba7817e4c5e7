// The private folder on Windows: %LOCALAPPDATA%\oskadi-flash\tmp, whose
// access list is protected (nothing inherited) and grants the user alone.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>

#include "platform/file_error.h"
#include "platform/system.h"
#include "platform/temp_dir.h"
#include "platform/win_error.h"
#include "platform/win_security.h"

namespace oskadi::platform {

namespace fs = std::filesystem;

namespace {

// Shared by the names NewTempFirmwarePath makes and by the stale-file match, so the two always
// agree.
constexpr const char* kTempPrefix = "tmpf-";

// "D:P(A;OICI;FA;;;<the user's SID>)": full control for the user, for the
// folder and everything made in it, and for nobody else; without OICI for a
// file.
std::wstring PrivateSddl(bool folder) {
  // An empty result means the user's SID could not be read, and callers treat that as failure.
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  std::wstring sddl;
  if (size && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    wchar_t* sid = nullptr;
    if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
      // The SID text is set between the fixed parts, and LocalFree then releases the string that
      // ConvertSidToStringSidW allocated.
      sddl = std::wstring(folder ? L"D:P(A;OICI;FA;;;" : L"D:P(A;;FA;;;") + sid + L")";
      ::LocalFree(sid);
    }
  }
  ::CloseHandle(token);
  return sddl;
}

// Gives `dir` the private access list; false when we may not (not ours).
bool MakePrivate(const fs::path& dir) {
  // Built once per process. The folder form lets files made inside inherit the user-only entry.
  static const std::wstring sddl = PrivateSddl(true);
  if (sddl.empty()) return false;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // The descriptor only carries the DACL. The DACL is taken out and set with
  // PROTECTED_DACL_SECURITY_INFORMATION, so nothing is inherited from the parent folder.
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) return false;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  bool ok = ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) &&
            ::SetNamedSecurityInfoW(const_cast<wchar_t*>(dir.c_str()), SE_FILE_OBJECT,
                                    DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    dacl, nullptr) == ERROR_SUCCESS;
  ::LocalFree(sd);
  // True only when both the DACL lookup and the set succeed. The descriptor is freed either way.
  return ok;
}

fs::path Base() {
  // Without LOCALAPPDATA, the base goes under the system's temporary folder.
  if (const wchar_t* local = ::_wgetenv(L"LOCALAPPDATA"); local && *local) return fs::path(local) / L"oskadi-flash";
  std::error_code ec;
  return fs::temp_directory_path(ec) / L"oskadi-flash";
}

// A real folder of ours, never a junction or link someone put there.
bool UsableFolder(const fs::path& dir) {
  const DWORD a = ::GetFileAttributesW(dir.c_str());
  // A reparse point, such as a junction or symbolic link, is rejected even when it leads to a
  // folder.
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool MakeFolder(const fs::path& dir) {
  // Also succeeds when the folder already exists; whether it can be used is checked separately.
  return ::CreateDirectoryW(dir.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS;
}

// Guards the single fallback folder this process makes, so concurrent callers reuse it instead of
// each making their own.
std::mutex fallback_mutex;
fs::path fallback;

// Matches "tmpf-<pid>-..." and the writer's ".tmpf-<pid>-..." partial files, and reports them
// stale when that pid is not running. With no digits, strtol gives 0, which ProcessRunning counts
// as running, so such names are kept.
bool StaleTempFile(const std::string& name) {
  const std::string bare = !name.empty() && name[0] == '.' ? name.substr(1) : name;
  if (bare.rfind(kTempPrefix, 0) != 0) return false;
  return !ProcessRunning(std::strtol(bare.c_str() + std::char_traits<char>::length(kTempPrefix), nullptr, 10));
}

}  // namespace

void* PrivateFileSecurity() {
  // Made once, on first use. It is null when the SID cannot be read or the SDDL cannot be
  // converted.
  static void* const sd = [] {
    PSECURITY_DESCRIPTOR d = nullptr;
    const std::wstring sddl = PrivateSddl(false);
    if (sddl.empty() || !::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &d, nullptr))
      return static_cast<void*>(nullptr);
    return static_cast<void*>(d);  // kept for the life of the process
  }();
  return sd;
}

fs::path PrivateTempDir() {
  const fs::path base = Base();
  const fs::path dir = base / L"tmp";
  // The base must exist before tmp can be created inside it.
  if (!MakeFolder(base)) ThrowWindowsFileError("Cannot create folder", base, ::GetLastError());
  if (!MakeFolder(dir)) ThrowWindowsFileError("Cannot create folder", dir, ::GetLastError());
  // The usual folder is used only when it is a real folder and its access list could be set;
  // otherwise a fallback is made beside it.
  if (UsableFolder(dir) && MakePrivate(dir)) return dir;
  // Something else stands there: a folder of this process beside it.
  std::lock_guard lock(fallback_mutex);
  // A fallback this process already made is reused while it is still a real folder.
  if (!fallback.empty() && UsableFolder(fallback)) return fallback;
  std::random_device rd;
  for (int attempt = 0; attempt < 16; ++attempt) {
    // Names like "tmp.4321.2917340112". The pid lets RemoveStaleTempFiles remove the folder once
    // this process is gone.
    const fs::path mine = base / (L"tmp." + std::to_wstring(ProcessId()) + L"." + std::to_wstring(rd()));
    // CreateDirectoryW fails on a name that exists, so a folder someone else placed is never taken
    // over. On ERROR_ALREADY_EXISTS another random name is tried, up to 16 times.
    if (::CreateDirectoryW(mine.c_str(), nullptr)) {
      if (!MakePrivate(mine)) ThrowFileError("Unsafe temporary folder", mine, EPERM);
      return fallback = mine;
    }
    if (::GetLastError() != ERROR_ALREADY_EXISTS) ThrowWindowsFileError("Cannot create folder", mine, ::GetLastError());
  }
  // Reached only when all 16 random names were already taken.
  ThrowFileError("Cannot create folder", dir, EEXIST);
}

fs::path NewTempFirmwarePath() {
  static std::atomic<unsigned> counter{0};
  // Uses the same "tmpf-<pid>-<n>.d" pattern as POSIX, with the counter keeping names unique
  // within the process.
  return PrivateTempDir() / (kTempPrefix + std::to_string(ProcessId()) + "-" + std::to_string(counter++) + ".d");
}

fs::path NewTempFirmwareFile() {
  const fs::path p = NewTempFirmwarePath();
  // CREATE_NEW fails if the name exists, so the file returned is always one this call made.
  const HANDLE h = ::CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) ThrowWindowsFileError("Cannot create file", p, ::GetLastError());
  ::CloseHandle(h);
  return p;
}

void RemoveStaleTempFiles() {
  const fs::path base = Base();
  std::error_code ec;
  // Visits tmp and every tmp.<pid>.* folder under the base. An error while listing just ends the
  // loop.
  for (const auto& folder : fs::directory_iterator(base, ec)) {
    const std::wstring name = folder.path().filename().wstring();
    if (name != L"tmp" && name.rfind(L"tmp.", 0) != 0) continue;
    // Skips anything that is not a real folder, such as a link under one of these names.
    if (!UsableFolder(folder.path())) continue;
    std::error_code inner;
    for (const auto& entry : fs::directory_iterator(folder.path(), inner)) {
      std::error_code rm;
      if (StaleTempFile(entry.path().filename().string())) fs::remove(entry.path(), rm);
    }
    // A process's own folder goes with the process, when nothing else is kept there.
    if (name != L"tmp" && !ProcessRunning(std::wcstol(name.c_str() + 4, nullptr, 10)))
      ::RemoveDirectoryW(folder.path().c_str());
  }
}

}  // namespace oskadi::platform
