/*
 * Gives the POSIX side of the shared lock file and of running a shell command for a value. A
 * LockedFile opens the file, waits on flock for its exclusive lock and keeps the descriptor, so
 * the lock lasts until the object is destroyed, and Read, Append and Replace work under it.
 * Replace writes a whole new file and renames it over the path, which is why the constructor
 * checks that the path still names the file it locked. RunShellCommand spawns /bin/sh with a built
 * environment, reads its output through a pipe to the end, then waits for it.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/atomic_file.h"
#include "platform/file_error.h"
#include "platform/locked_file.h"

// The process's whole environment, copied below into the one handed to the shell.
extern char** environ;

namespace oskadi::platform {

LockedFile::LockedFile(std::filesystem::path path, bool create) : path_(std::move(path)) {
  for (;;) {
    const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | (create ? O_CREAT : 0), 0644);
    if (fd < 0) ThrowFileError("Cannot open file", path_, errno);
    int rc;
    // flock is retried on EINTR, so a signal while waiting does not turn into a lock failure.
    while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    struct stat held {}, now {};
    if (rc != 0 || ::fstat(fd, &held) != 0) {
      const int err = errno;
      ::close(fd);
      ThrowFileError("Cannot lock file", path_, err);
    }
    // A lock file that is a folder or a device is refused with its type named.
    if (!S_ISREG(held.st_mode)) {
      ::close(fd);
      ThrowFileError("Cannot use", path_, std::string("not a regular file but ") + FileTypeName(held.st_mode));
    }
    // Another holder may have replaced the file while this one waited: then
    // the lock is on the old one, and the new one is taken instead.
    if (::stat(path_.c_str(), &now) == 0 && now.st_ino == held.st_ino && now.st_dev == held.st_dev) {
      fd_ = fd;
      return;
    }
    ::close(fd);
  }
}

LockedFile::~LockedFile() {
  if (fd_ >= 0) ::close(fd_);  // the lock goes with it
}

std::string LockedFile::Read(std::size_t limit) {
  std::string text;
  char buf[4096];
  // pread from offset 0 reads the whole file wherever an earlier Append left the file position.
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ThrowFileError("Cannot read file", path_, errno);
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
    at += n;
    // The limit is checked after each block: a file of exactly `limit` bytes passes, one byte more
    // fails.
    if (text.size() > limit) ThrowFileError("Cannot use", path_, "it is larger than " + std::to_string(limit) + " bytes");
  }
}

void LockedFile::Replace(const std::string& text) {
  // Other stations waiting on the old file's lock find the path moved on and reopen, as the
  // constructor's loop does.
  AtomicFileWriter out(path_);
  out.Write(text.data(), text.size());
  out.Commit();
  // The rename itself reaches the disk with its folder.
  const std::filesystem::path folder = std::filesystem::absolute(path_).parent_path();
  // The folder is opened only to be synced; when it cannot be opened, the sync is left out and no
  // error is raised.
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

void LockedFile::Append(const std::string& text) {
  // The position is set to the end here, since the descriptor is not opened with O_APPEND.
  if (::lseek(fd_, 0, SEEK_END) < 0) ThrowFileError("Cannot write file", path_, errno);
  for (std::size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ThrowFileError("Cannot write file", path_, errno);
    done += static_cast<std::size_t>(n);
  }
  // fdatasync puts the data and the size needed to read it back on the disk before returning.
  if (::fdatasync(fd_) != 0) ThrowFileError("Cannot write file", path_, errno);
}

ShellResult RunShellCommand(const std::string& command, const std::vector<std::pair<std::string, std::string>>& env,
                            std::size_t limit) {
  ShellResult result;
  // The environment is handed over whole: setenv() here would race with
  // the other threads' getenv().
  std::vector<std::string> vars;
  // Each variable is copied unless env names it: with PATH in env, "PATH=/bin" is dropped, while
  // "PATHX=1" stays, since the prefix checked includes the "=".
  for (char** e = environ; *e; ++e) {
    const std::string var = *e;
    bool replaced = false;
    for (const auto& [name, value] : env) replaced = replaced || var.rfind(name + "=", 0) == 0;
    if (!replaced) vars.push_back(var);
  }
  // The given values are added after, so each name in env has exactly one entry.
  for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
  std::vector<char*> envp;
  // envp points into vars, which stay alive past posix_spawn.
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  int out[2];
  // Both ends are close-on-exec; the dup2 onto 1 in the child gives a copy without that flag, so
  // only standard output survives the exec.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    result.error = std::strerror(errno);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  // argv needs writable char pointers, hence these copies.
  std::string sh = "sh", c = "-c", cmd = command;
  char* argv[] = {sh.data(), c.data(), cmd.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    // posix_spawn returns its error number rather than setting errno.
    result.error = std::strerror(rc);
    return result;
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Reading goes on past the limit and drops the excess, so the child never stalls on a full
    // pipe; with limit 10, a first block of 4096 bytes keeps 10.
    if (result.out.size() < limit) result.out.append(buf, std::min(static_cast<std::size_t>(n), limit - result.out.size()));
  }
  ::close(out[0]);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // A status is set only on a normal exit; a shell ended by a signal leaves it at -1 with the
  // signal named.
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  else result.error = "ended by signal " + std::to_string(WTERMSIG(wstatus));
  return result;
}

}  // namespace oskadi::platform
