/*
 * Tests, in a fresh TestDir folder, the writer that stages output in a partial file and replaces
 * the target only on Commit. It also covers the checks that share its refusals:
 * CheckOutputWritable, CopyIntoNewFile and ReadWholeFile. The tests count the folder's entries to
 * show no partial file is left, and read each failure from the FileError text, which must name the
 * path and the reason. Tests that change the file-size limit, XDG_CONFIG_HOME or the unnamed-file
 * switch set them back themselves.
 */
#include "platform/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "platform/file_error.h"
#include "platform/read_file.h"
#include "platform/settings.h"
#include "tests/support/test_dir.h"

namespace oskadi::platform {
namespace {

using AtomicFile = TestDir;


// Counts every entry of dir, hidden ones included, so a leftover partial file raises the count.
size_t Entries(const std::filesystem::path& dir) {
  return std::distance(std::filesystem::directory_iterator(dir), {});
}

// A 200000-byte write must not reach the target before Commit. Afterwards the target holds the new
// bytes, keeps its 0640 mode and is still the folder's only entry.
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

// A writer destroyed without Commit leaves an existing target untouched and removes its partial
// file; for a new name it creates nothing.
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
  // The folder is made read-and-search only so nothing can be created in it; root ignores that
  // mode, hence the skip.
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
  // SIGXFSZ is ignored so that going over the limit makes write() fail instead of ending the
  // process. The limit and the handler are both restored before any expectation is checked.
  auto* previous = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, to 4096 bytes, far below the 200000 written, so no privilege
  // is needed and the old value can be put back.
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

TEST_F(AtomicFile, ThePartialFileHasNoNameUntilTheCommit) {
  // Probes whether this folder's file system supports unnamed files. Where it does not, the writer
  // uses named partial files, which the next test covers.
  const int probe = ::open(path.c_str(), O_TMPFILE | O_WRONLY, 0600);
  if (probe < 0) GTEST_SKIP() << "no O_TMPFILE here: the writer uses a hidden name instead";
  ::close(probe);
  AtomicFileWriter w(path / "out.dfu");
  const std::string big(200000, 'x');
  w.Write(big.data(), big.size());
  EXPECT_EQ(Entries(path), 0u);  // a crash now leaves nothing
  w.Commit();
  EXPECT_EQ(Entries(path), 1u);
  EXPECT_EQ(ReadWhole(path / "out.dfu"), big);
}

// Where the file system has no unnamed files, the partial file is named for
// its output and its writer: its owner's alone until the commit, and a dead
// writer's leftover goes when the next writer of that output starts.
TEST_F(AtomicFile, NamedPartialFilesAreTheOwnersAloneAndADeadWritersAreRemoved) {
  // Forces the named fallback even where unnamed files work. Restore switches it back when the
  // test ends, including after an ASSERT returns early.
  SetUnnamedFilesForTesting(false);
  struct Restore {
    ~Restore() { SetUnnamedFilesForTesting(true); }
  } restore;
  // The child exits at once and is reaped, so its pid belongs to no running writer.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
  // Builds ".output.pid.n.part", so name("out.dfu", 1234, "4") gives ".out.dfu.1234.4.part".
  const auto name = [](const char* output, pid_t pid, const char* n) {
    return "." + std::string(output) + "." + std::to_string(pid) + "." + n + ".part";
  };
  // These are the files the writer must leave alone. One belongs to this process's parent, which
  // is still running. Two belong to other outputs, one of them a name that merely begins with
  // out.dfu, and the last has no pid part.
  const std::set<std::string> kept = {
      name("out.dfu", ::getppid(), "1"),   // its writer still runs
      name("other.dfu", dead, "2"),        // another output's
      name("out.dfu.5", dead, "3"),        // another output's too, whose name goes on
      ".out.dfu.123.part",                 // no writer named
  };
  for (const auto& n : kept) WriteWhole(path / n, "x");
  WriteWhole(path / name("out.dfu", dead, "4"), "half a plain firmware");
  const auto target = path / "out.dfu";
  WriteWhole(target, "old");
  ::chmod(target.c_str(), 0644);

  struct Case {
    std::filesystem::path target;
    unsigned mode;
    unsigned expected;  // the committed file's
  };
  // umask can only be read by setting it, so the old value is put straight back.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  // An existing target keeps its own 0644 even though 0666 is asked for. A new file gets the
  // requested mode less the umask: 0640 & ~022 is 0640.
  for (const Case& c : {Case{target, 0666, 0644}, Case{path / "new.dfu", 0640, 0640 & ~mask}}) {
    SCOPED_TRACE(c.target.string());
    AtomicFileWriter w(c.target, c.mode);
    w.Write("new", 3);
    std::set<std::string> entries, partials;
    for (const auto& e : std::filesystem::directory_iterator(path)) entries.insert(e.path().filename().string());
    const std::string mine = "." + c.target.filename().string() + "." + std::to_string(::getpid()) + ".";
    for (const auto& e : entries)
      if (e.rfind(mine, 0) == 0) partials.insert(e);
    ASSERT_EQ(partials.size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat((path / *partials.begin()).c_str(), &st), 0);
    // The partial file is 0600 whatever mode was requested, so no one else can open it before the
    // commit.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(entries.count(name("out.dfu", dead, "4")));
    for (const auto& n : kept) EXPECT_TRUE(entries.count(n)) << n;
    w.Commit();
    ASSERT_EQ(::stat(c.target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.expected);
    EXPECT_EQ(ReadWhole(c.target), "new");
  }
  // This is the four kept files plus out.dfu and new.dfu: the dead writer's leftover is gone and
  // no partial file remains.
  EXPECT_EQ(Entries(path), kept.size() + 2);
}

// The settings file holds the codec's password: no output may take its
// place, under its name, through a link, or where it would be looked for.
TEST_F(AtomicFile, TheSettingsFileIsNoOutput) {
  // Points XDG_CONFIG_HOME into the test folder so the test can create the guarded settings path.
  // Restore puts the old value back, or unsets the variable if it had none.
  const char* old = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", (path / "config").c_str(), 1);
  struct Restore {
    const char* old;
    std::string saved;
    ~Restore() { old ? ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME"); }
  } restore{old, saved};
  const auto folder = path / "config" / "oskadi-flash";
  std::filesystem::create_directories(folder);
  const auto settings = folder / "oskadi-flash.conf";
  const struct {
    const char* what;
    std::filesystem::path output;
    bool exists;
  } rows[] = {
      {"not there yet", settings, false},
      {"by its name", settings, true},
      {"through a link", path / "link.dfu", true},
      {"under another spelling", folder / ".." / "oskadi-flash" / "oskadi-flash.conf", true},
      {"a hard link", path / "hard.dfu", true},
  };
  // Each row starts with no settings file and no links. When the row says the file exists, it
  // creates the file plus a symlink and a hard link to it.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::error_code ec;
    std::filesystem::remove(settings, ec);
    std::filesystem::remove(path / "link.dfu", ec);
    std::filesystem::remove(path / "hard.dfu", ec);
    if (row.exists) {
      WriteWhole(settings, "[Codec]\n");
      std::filesystem::create_symlink(settings, path / "link.dfu");
      std::filesystem::create_hard_link(settings, path / "hard.dfu");
    }
    // Pass 0 asks CheckOutputWritable and pass 1 runs a real writer, and both must refuse with a
    // message mentioning the settings file. Afterwards the file exists only if it did before, with
    // its contents unchanged.
    for (int check = 0; check < 2; ++check) {
      try {
        if (check) {
          AtomicFileWriter w(row.output);
          w.Write("firmware", 8);
          w.Commit();
        } else {
          CheckOutputWritable(row.output);
        }
        ADD_FAILURE() << "taken as an output";
      } catch (const FileError& e) {
        EXPECT_NE(std::string(e.what()).find("settings file"), std::string::npos) << e.what();
      }
    }
    EXPECT_EQ(std::filesystem::exists(settings), row.exists);
    if (row.exists) EXPECT_EQ(ReadWhole(settings), "[Codec]\n");
  }
  // A file of that name elsewhere is an output like any other.
  AtomicFileWriter w(path / "oskadi-flash.conf");
  w.Commit();
}

// Writing through a symlink replaces the file it resolves to, following chains and creating a
// dangling link's target, and the link stays a link. chain.dfu resolves through relative.dfu, so
// sub/target.dfu ends holding "chain.dfu" and keeps 0640. sub also gains later.dfu.
TEST_F(AtomicFile, ALinkIsWrittenAtItsTargetAndStaysALink) {
  namespace fs = std::filesystem;
  fs::create_directory(path / "sub");
  WriteWhole(path / "sub" / "target.dfu", "old");
  ::chmod((path / "sub" / "target.dfu").c_str(), 0640);
  fs::create_symlink("sub/target.dfu", path / "relative.dfu");
  fs::create_symlink(path / "relative.dfu", path / "chain.dfu");  // a link to a link
  fs::create_symlink("sub/later.dfu", path / "dangling.dfu");
  for (const char* name : {"relative.dfu", "chain.dfu", "dangling.dfu"}) {
    SCOPED_TRACE(name);
    AtomicFileWriter w(path / name);
    w.Write(name, std::strlen(name));
    w.Commit();
    EXPECT_TRUE(fs::is_symlink(path / name));
    EXPECT_EQ(ReadWhole(path / name), name);
  }
  EXPECT_EQ(ReadWhole(path / "sub" / "target.dfu"), "chain.dfu");
  struct stat st {};
  ::stat((path / "sub" / "target.dfu").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(Entries(path), 4u);
  EXPECT_EQ(Entries(path / "sub"), 2u);
}

// What is not a regular file is never replaced by one, nor proved writable.
TEST_F(AtomicFile, OnlyRegularFilesAreOutputs) {
  namespace fs = std::filesystem;
  // Each path here either resolves to something other than a regular file or does not resolve at
  // all. Both the probe and the writer must refuse it, with the reason and the path in the
  // message, and neither may add an entry to the folder.
  ASSERT_EQ(::mkfifo((path / "fifo").c_str(), 0600), 0);
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", (path / "socket").c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  fs::create_directory(path / "folder");
  fs::create_symlink("/dev/null", path / "to-null");
  fs::create_symlink("loop-b", path / "loop-a");
  fs::create_symlink("loop-a", path / "loop-b");
  const std::pair<fs::path, const char*> refused[] = {
      {"/dev/null", "Not a regular file (a character device)"},
      {path / "to-null", "Not a regular file (a character device)"},
      {path / "fifo", "Not a regular file (a FIFO)"},
      {path / "socket", "Not a regular file (a socket)"},
      {"/dev/stdout", "Not a regular file"},
      {"/dev/fd/2", "Not a regular file"},
      {path / "folder", "Is a directory"},
      {path / "loop-a", "Too many levels of symbolic links"},
      {path / "no" / "such" / "x.dfu", "No such file or directory"},
  };
  const auto before = Entries(path);
  for (const auto& [target, says] : refused) {
    SCOPED_TRACE(target);
    for (const bool probe : {false, true}) {
      try {
        if (probe)
          CheckOutputWritable(target);
        else
          AtomicFileWriter w(target);
        ADD_FAILURE() << "accepted";
      } catch (const FileError& e) {
        EXPECT_NE(std::string(e.what()).find(says), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(target.string()), std::string::npos) << e.what();
      }
    }
  }
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  EXPECT_EQ(Entries(path), before);
  // What can be written passes the proof, which leaves nothing behind.
  WriteWhole(path / "old.dfu", "keep");
  // A new name, an existing file and a link to it all pass the probe without changing the entry
  // count or old.dfu's contents.
  for (const char* name : {"new.dfu", "old.dfu", "to-old.dfu"}) {
    if (std::string(name) == "to-old.dfu") fs::create_symlink("old.dfu", path / name);
    const auto now = Entries(path);
    EXPECT_NO_THROW(CheckOutputWritable(path / name)) << name;
    EXPECT_EQ(Entries(path), now) << name;
  }
  EXPECT_EQ(ReadWhole(path / "old.dfu"), "keep");
}

// CopyIntoNewFile returns false rather than overwrite an existing name. Under a new name it
// creates the copy with the requested mode, and with umask 022 that 0600 comes out unchanged.
TEST_F(AtomicFile, ACopyGoesOnlyUnderANewName) {
  WriteWhole(path / "from", std::string(100000, 'p'));
  WriteWhole(path / "taken", "somebody's");
  ::umask(022);
  EXPECT_FALSE(CopyIntoNewFile(path / "from", path / "taken", 0600));
  EXPECT_EQ(ReadWhole(path / "taken"), "somebody's");
  ASSERT_TRUE(CopyIntoNewFile(path / "from", path / "copy", 0600));
  EXPECT_EQ(ReadWhole(path / "copy"), std::string(100000, 'p'));
  struct stat st {};
  ::stat((path / "copy").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Only a regular file has a size to trust: a FIFO with no writer or a device
// is refused at once instead of blocking or never ending.
TEST_F(AtomicFile, ReadingTakesOnlyRegularFilesUpToABound) {
  ASSERT_EQ(::mkfifo((path / "fifo").c_str(), 0600), 0);
  WriteWhole(path / "big", std::string(1000, 'b'));
  const std::pair<std::filesystem::path, const char*> refused[] = {
      {path / "fifo", "Not a regular file (a FIFO)"},
      {"/dev/zero", "Not a regular file (a character device)"},
      {path, "Is a directory"},
      {path / "big", "File too large"},
  };
  for (const auto& [file, says] : refused) {
    try {
      ReadWholeFile(file, 999);
      ADD_FAILURE() << file;
    } catch (const FileError& e) {
      EXPECT_NE(std::string(e.what()).find(says), std::string::npos) << e.what();
    }
  }
  // The bound is inclusive: the 1000-byte file refused under 999 is read whole under 1000.
  EXPECT_EQ(ReadWholeFile(path / "big", 1000).size(), 1000u);
}

}  // namespace
}  // namespace oskadi::platform
