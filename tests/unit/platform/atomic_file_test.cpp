#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <fstream>
#include <sstream>

#include "platform/file_error.h"
#include "tests/support/test_dir.h"

namespace oskadi::platform {
namespace {

using AtomicFile = TestDir;


size_t Entries(const std::filesystem::path& dir) {
  return std::distance(std::filesystem::directory_iterator(dir), {});
}

TEST_F(AtomicFile, CommitReplacesTheTargetWholeAndKeepsItsMode) {
  const auto target = path / "out.dfu";
  std::ofstream(target) << "old contents";
  ::chmod(target.c_str(), 0640);
  {
    AtomicFileWriter w(target);
    std::string big(200000, 'x');  // more than one buffer
    w.Write(big.data(), big.size());
    EXPECT_EQ(ReadWhole(target), "old contents");  // untouched until the commit
    w.Commit();
  }
  EXPECT_EQ(ReadWhole(target).size(), 200000u);
  struct stat st {};
  ::stat(target.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(Entries(path), 1u);
}

TEST_F(AtomicFile, WithoutCommitNothingChangesAndNothingIsLeft) {
  const auto target = path / "out.dfu";
  std::ofstream(target) << "keep me";
  {
    AtomicFileWriter w(target);
    w.Write("new", 3);
  }
  EXPECT_EQ(ReadWhole(target), "keep me");
  EXPECT_EQ(Entries(path), 1u);
  {
    AtomicFileWriter w(path / "fresh.dfu");
    w.Write("new", 3);
  }
  EXPECT_EQ(Entries(path), 1u);
}

TEST_F(AtomicFile, UnwritableFolderNamesThePathAndReason) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  try {
    AtomicFileWriter w(path / "x.dfu");
    FAIL();
  } catch (const FileError& e) {
    EXPECT_NE(std::string(e.what()).find("x.dfu"), std::string::npos);
    EXPECT_NE(std::string(e.what()).find("Permission denied"), std::string::npos);
  }
}

TEST_F(AtomicFile, MissingFolderAndDirectoryTargetAreErrors) {
  EXPECT_THROW(AtomicFileWriter(path / "no" / "such" / "x.dfu"), FileError);
  EXPECT_THROW(AtomicFileWriter w(path), FileError);
}

TEST_F(AtomicFile, WriteFailureIsAStreamWriteErrorAndLeavesTheOldFile) {
  const auto target = path / "out.dfu";
  std::ofstream(target) << "keep me";
  // A file size limit makes write() fail with EFBIG, as a full disk would.
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  auto* previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 4096;
  ::setrlimit(RLIMIT_FSIZE, &small);
  std::string message;
  try {
    AtomicFileWriter w(target);
    std::string big(200000, 'x');
    w.Write(big.data(), big.size());
    w.Commit();
  } catch (const FileError& e) {
    message = e.what();
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, previous);
  EXPECT_NE(message.find("Stream write error"), std::string::npos) << message;
  EXPECT_NE(message.find("out.dfu"), std::string::npos) << message;
  EXPECT_EQ(ReadWhole(target), "keep me");
  EXPECT_EQ(Entries(path), 1u);
}

}  // namespace
}  // namespace oskadi::platform
