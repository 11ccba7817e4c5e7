#pragma once
// Runs a program as a user would from a shell (argv, standard input, exit
// status, both outputs), for black-box tests of the command-line tools.
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace oskadi::test {

struct ProcessResult {
  int exit_code = -1;  // 128 + signal when killed by one
  std::string out;
  std::string err;
  // The largest resident set of the program or of any process it waited for
  // (a launcher's command), in KiB.
  long peak_rss_kib = 0;
};

// A peak resident set that shows a program took memory for what it read, not
// for gigabytes it was told of: AddressSanitizer's own shadow and quarantine
// get room of their own.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr long kSmallPeakRssKib = 1024 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr long kSmallPeakRssKib = 1024 * 1024;
#else
inline constexpr long kSmallPeakRssKib = 256 * 1024;
#endif
#else
inline constexpr long kSmallPeakRssKib = 256 * 1024;
#endif

// file_size_limit, when not 0, is the program's RLIMIT_FSIZE (as `ulimit -f`).
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input = {},
                         const std::map<std::string, std::string>& env = {}, std::uint64_t file_size_limit = 0);

// A program left running, its standard output and error read as they come.
class RunningProcess {
 public:
  RunningProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env);
  ~RunningProcess();
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;

  // Reads until `pattern` shows up in the output, or the output ends (false).
  // The bound only keeps a broken build from hanging the suite.
  bool WaitFor(const std::regex& pattern);
  void Signal(int sig);
  // To the end of the output; the exit status, 128 + signal when killed by one.
  int Wait();
  const std::string& Text() const { return text_; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool reaped_ = false;
  std::string text_;
};

}  // namespace oskadi::test
