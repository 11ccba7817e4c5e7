// A file written with mode 0600 on Windows must be the user's alone, whatever
// its folder would pass on: a protected access list with one entry, the user's.
#include <windows.h>
#include <aclapi.h>

#include <gtest/gtest.h>

#include <vector>

#include "platform/atomic_file.h"
#include "tests/support/test_dir.h"

namespace oskadi::platform {
namespace {

namespace fs = std::filesystem;

std::vector<unsigned char> UserSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  std::vector<unsigned char> sid;
  if (size && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    PSID s = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    const auto* p = static_cast<unsigned char*>(s);
    sid.assign(p, p + ::GetLengthSid(s));
  }
  ::CloseHandle(token);
  return sid;
}

// Whether only the user may open the file, and nothing is inherited.
bool UsersAlone(const fs::path& file) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &sd) != ERROR_SUCCESS)
    return false;
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  bool alone = ::GetSecurityDescriptorControl(sd, &control, &revision) && (control & SE_DACL_PROTECTED) && dacl &&
               dacl->AceCount == 1;
  void* ace = nullptr;
  if (alone && ::GetAce(dacl, 0, &ace)) {
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    std::vector<unsigned char> sid = UserSid();
    alone = allowed->Header.AceType == ACCESS_ALLOWED_ACE_TYPE && !sid.empty() &&
            ::EqualSid(&allowed->SidStart, sid.data());
  } else {
    alone = false;
  }
  ::LocalFree(sd);
  return alone;
}

using PrivateFile = TestDir;

TEST_F(PrivateFile, ModeWithoutGroupOrOthersGrantsTheUserAlone) {
  if (::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version"))
    GTEST_SKIP() << "wine keeps no access lists of its own on files or folders";
  {
    AtomicFileWriter w(path / "private.dfu", 0600);
    w.Write("x", 1);
    w.Commit();
  }
  EXPECT_TRUE(UsersAlone(path / "private.dfu"));
  ASSERT_TRUE(CopyIntoNewFile(path / "private.dfu", path / "kept.dfu", 0600));
  EXPECT_TRUE(UsersAlone(path / "kept.dfu"));
  // Any other mode leaves the folder's own rules in force.
  {
    AtomicFileWriter w(path / "shared.dfu", 0644);
    w.Write("x", 1);
    w.Commit();
  }
  EXPECT_FALSE(UsersAlone(path / "shared.dfu"));
}

}  // namespace
}  // namespace oskadi::platform
