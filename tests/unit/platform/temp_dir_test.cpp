#include "platform/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/file_error.h"
#include "tests/support/test_dir.h"

namespace oskadi::platform {
namespace {

// Points the private folder into this test's own folder.
struct PrivateTemp : TestDir {
  std::string saved;
  bool had = false;
  void SetUp() override {
    TestDir::SetUp();
    if (const char* v = std::getenv("XDG_RUNTIME_DIR")) had = true, saved = v;
    setenv("XDG_RUNTIME_DIR", path.c_str(), 1);
  }
  void TearDown() override {
    if (had) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1); else unsetenv("XDG_RUNTIME_DIR");
    TestDir::TearDown();
  }
};

TEST_F(PrivateTemp, TheFolderIsTheUsersAloneAndNamesNeverRepeat) {
  const auto dir = PrivateTempDir();
  EXPECT_EQ(dir, path / "oskadi-flash");
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(dir.c_str(), 0755);  // opened up by somebody: closed again before use
  PrivateTempDir();
  ::lstat(dir.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const auto a = NewTempFirmwarePath(), b = NewTempFirmwarePath();
  EXPECT_NE(a, b);
  EXPECT_EQ(a.parent_path(), dir);
}

TEST_F(PrivateTemp, ALinkInItsPlaceIsRefused) {
  std::filesystem::create_directory(path / "elsewhere");
  std::filesystem::create_directory_symlink(path / "elsewhere", path / "oskadi-flash");
  EXPECT_THROW(PrivateTempDir(), FileError);
}

TEST_F(PrivateTemp, LeftoversOfProcessesThatAreGoneAreRemoved) {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  const auto dir = PrivateTempDir();
  const auto stale = dir / ("tmpf-" + std::to_string(child) + "-0.d");
  const auto mine = NewTempFirmwarePath();
  const auto other = dir / "notes.txt";
  for (const auto& p : {stale, mine, other}) WriteWhole(p, "plain");
  RemoveStaleTempFiles();
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(mine));
  EXPECT_TRUE(std::filesystem::exists(other));
}

}  // namespace
}  // namespace oskadi::platform
