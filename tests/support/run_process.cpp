/*
 * Starts programs with fork and execvp and gathers what they print. RunProcess feeds standard
 * input through one pipe while it drains standard output and error through two more with poll, so
 * neither side can block on a full pipe; it then reaps the child with wait4 for its exit status
 * and peak resident set. RunningProcess leaves the child running with both outputs on one pipe.
 * WaitFor reads that pipe into text_ until a regex matches, Wait reads to the end and reaps, and
 * the destructor kills and reaps any child that Wait never reaped.
 */
#include "tests/support/run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace oskadi::test {

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input,
                         const std::map<std::string, std::string>& env, std::uint64_t file_size_limit) {
  int in[2], out[2], err[2];
  // O_CLOEXEC on every end means the program keeps only what dup2 copied onto descriptors 0, 1 and
  // 2; the originals close at exec.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // 0 means no limit. Otherwise the soft and hard limits are set alike, so the program cannot
    // raise its own.
    if (file_size_limit != 0) {
      const struct rlimit limit = {file_size_limit, file_size_limit};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    // These entries add to or override the inherited environment, in the child only.
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // _exit skips the parent's atexit handlers and copied stdio buffers; 127 is the shell's status
    // for a command it could not run.
    _exit(127);
  }
  // The parent must close the child's ends, or reading out[0] and err[0] would never see end of
  // file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // Writing to a child that stopped reading then fails with an error instead of killing the test
  // process; this stays set for the process afterwards.
  signal(SIGPIPE, SIG_IGN);
  ProcessResult r;
  std::size_t written = 0;
  if (input.empty()) close(in[1]);
  bool in_open = !input.empty(), out_open = true, err_open = true;
  // The loop ends only when both outputs reach end of file; standard input may still be open then.
  while (out_open || err_open) {
    pollfd fds[3];
    int n = 0;
    // The slot of each stream in fds, or -1 when it is not polled this round.
    int io = -1, oo = -1, eo = -1;
    if (in_open) { io = n; fds[n++] = {in[1], POLLOUT, 0}; }
    if (out_open) { oo = n; fds[n++] = {out[0], POLLIN, 0}; }
    if (err_open) { eo = n; fds[n++] = {err[0], POLLIN, 0}; }
    // A timeout of -1 waits without end; EINTR retries, while any other error leaves with the
    // output as far as read.
    if (poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    char buf[65536];
    if (io >= 0 && fds[io].revents) {
      const ssize_t k = write(in[1], input.data() + written, input.size() - written);
      if (k > 0) written += static_cast<std::size_t>(k);
      // A failed write also closes the pipe, so POLLERR cannot spin the loop; after the last byte
      // the child sees end of file.
      if (k <= 0 || written == input.size()) { close(in[1]); in_open = false; }
    }
    if (oo >= 0 && fds[oo].revents) {
      const ssize_t k = read(out[0], buf, sizeof buf);
      // POLLHUP with no data left makes read return 0, which closes this stream; a read error is
      // taken as its end too.
      if (k > 0) r.out.append(buf, static_cast<std::size_t>(k)); else { close(out[0]); out_open = false; }
    }
    if (eo >= 0 && fds[eo].revents) {
      const ssize_t k = read(err[0], buf, sizeof buf);
      if (k > 0) r.err.append(buf, static_cast<std::size_t>(k)); else { close(err[0]); err_open = false; }
    }
  }
  // Input left unwritten, for instance because the child closed its outputs early, is dropped
  // here.
  if (in_open) close(in[1]);
  int status = 0;
  struct rusage usage {};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  // Example: exit(3) gives 3, while death by SIGKILL (9) gives 128 + 9 = 137.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.peak_rss_kib = usage.ru_maxrss;
  return r;
}

// Standard output and error share one pipe, so Text() holds them interleaved in the order the pipe
// received them.
RunningProcess::RunningProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  // With the write end closed here, read returns 0 once every holder of it has exited.
  close(out[1]);
  fd_ = out[0];
}

RunningProcess::~RunningProcess() {
  if (fd_ >= 0) close(fd_);
  // An unreaped child is killed and waited for, so no zombie outlives the object.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// The text already gathered is checked first, so a pattern seen earlier returns true without
// reading. Each poll waits at most 120000 ms; a timeout, a read error or end of output returns
// false.
bool RunningProcess::WaitFor(const std::regex& pattern) {
  while (!std::regex_search(text_, pattern)) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 120000) <= 0) return false;
    char buf[4096];
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) return false;
    text_.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

void RunningProcess::Signal(int sig) { kill(pid_, sig); }

int RunningProcess::Wait() {
  // "$^x" needs an x after the end of the text, so it never matches and WaitFor reads until the
  // output ends or a poll times out.
  WaitFor(std::regex("$^x"));  // to the end of the output
  int status = 0;
  // This blocks until the child exits, even when WaitFor gave up on a timeout.
  waitpid(pid_, &status, 0);
  reaped_ = true;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace oskadi::test
