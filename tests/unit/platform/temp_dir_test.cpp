/*
 * Checks the private temporary folder and its files on POSIX. The folder must be the user's alone
 * with mode 0700. Anything unsafe planted under its name is passed over for a fresh folder beside
 * it, and temporary names never repeat. New files are empty regular files with mode 0600, and
 * leftovers of processes that have exited are deleted. The PrivateTemp fixture redirects
 * XDG_RUNTIME_DIR into the test's own folder, so the private folder lands at path/oskadi-flash,
 * and TearDown restores the variable.
 */
#include "platform/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "platform/file_error.h"
#include "tests/support/test_dir.h"

namespace oskadi::platform {
namespace {

// Points the private folder into this test's own folder.
struct PrivateTemp : TestDir {
  // The earlier XDG_RUNTIME_DIR value and whether it was set at all, so TearDown can either
  // restore it or unset it.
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
  // With XDG_RUNTIME_DIR redirected, the folder is its oskadi-flash child, created with owner-only
  // rights.
  EXPECT_EQ(dir, path / "oskadi-flash");
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::chmod(dir.c_str(), 0755);  // opened up by somebody: closed again before use
  // The second call must notice the widened 0755 mode and narrow it back to 0700.
  PrivateTempDir();
  ::lstat(dir.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const auto a = NewTempFirmwarePath(), b = NewTempFirmwarePath();
  EXPECT_NE(a, b);
  // Temporary paths sit directly inside the private folder.
  EXPECT_EQ(a.parent_path(), dir);
}

// Whatever somebody put under the folder's name first is never used, nor
// touched: a fresh folder of our own takes its place.
TEST_F(PrivateTemp, AnythingUnsafeInItsPlaceIsPassedOverForAFreshFolder) {
  namespace fs = std::filesystem;
  // fixed is the name the folder would normally take; each row plants something there first.
  const fs::path fixed = path / "oskadi-flash";
  const struct {
    const char* what;
    std::function<void()> plant;
  } rows[] = {
      {"a link to another folder",
       [&] {
         fs::create_directory(path / "elsewhere");
         fs::create_directory_symlink(path / "elsewhere", fixed);
       }},
      {"a file", [&] { WriteWhole(fixed, "not a folder"); }},
      {"a folder others may write in",
       [&] {
         fs::create_directory(fixed);
         ::chmod(fixed.c_str(), 0777);
       }},
      {"somebody else's folder",
       [&] {
         fs::create_directory(fixed);
         ::chmod(fixed.c_str(), 0700);
         if (::geteuid() == 0) ASSERT_EQ(::chown(fixed.c_str(), 65534, 65534), 0);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Only root can make a folder owned by another user with chown, so that row is skipped for
    // ordinary users.
    if (std::string(row.what) == "somebody else's folder" && ::geteuid() != 0) continue;  // needs root to make
    row.plant();
    // lstat rather than stat, so a planted link is examined itself and not its target.
    struct stat before {};
    ASSERT_EQ(::lstat(fixed.c_str(), &before), 0);
    const auto dir = PrivateTempDir();
    EXPECT_NE(dir, fixed);
    // The fresh folder sits beside the planted entry, is owned by the current user with mode 0700,
    // and later calls keep returning it.
    EXPECT_EQ(dir.parent_path(), path);
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(PrivateTempDir(), dir);  // one folder for the whole run
    EXPECT_EQ(NewTempFirmwarePath().parent_path(), dir);
    struct stat after {};
    ASSERT_EQ(::lstat(fixed.c_str(), &after), 0);
    // The planted entry keeps its mode and owner, and nothing is written through the link into
    // elsewhere.
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_FALSE(fs::exists(path / "elsewhere" / "x"));
    std::error_code ec;
    // The error_code overload keeps the cleanup from throwing when a row left nothing to remove.
    fs::remove_all(fixed, ec);
    fs::remove_all(path / "elsewhere", ec);
  }
}

TEST_F(PrivateTemp, LeftoversOfProcessesThatAreGoneAreRemoved) {
  namespace fs = std::filesystem;
  // The child exits at once and is reaped, so its pid names a process that has gone.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  waitpid(child, nullptr, 0);
  const std::string gone = std::to_string(child);
  const auto dir = PrivateTempDir();
  const auto stale = dir / ("tmpf-" + gone + "-0.d");
  // The leftovers cover a plain temporary file, an atomic writer's hidden .part file and, below, a
  // fallback folder made by that pid. All three must go, while this process's own file and an
  // unrelated name stay.
  const auto partial = dir / (".tmpf-" + gone + "-3.d.12345.part");  // the atomic writer's
  const auto mine = NewTempFirmwarePath();
  const auto other = dir / "notes.txt";
  for (const auto& p : {stale, partial, mine, other}) WriteWhole(p, "plain");
  // A folder made in place of an unsafe one by the process that is gone.
  const auto fallback = path / ("oskadi-flash." + gone + ".AbCdEf");
  fs::create_directory(fallback);
  ::chmod(fallback.c_str(), 0700);
  WriteWhole(fallback / ("tmpf-" + gone + "-1.d"), "plain");
  RemoveStaleTempFiles();
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(fallback));
  EXPECT_TRUE(fs::exists(mine));
  EXPECT_TRUE(fs::exists(other));
}

TEST_F(PrivateTemp, ATempFileIsNewAndItsOwnersAlone) {
  ::umask(022);
  const auto a = NewTempFirmwareFile(), b = NewTempFirmwareFile();
  EXPECT_NE(a, b);
  for (const auto& p : {a, b}) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
  }
}

}  // namespace
}  // namespace oskadi::platform
