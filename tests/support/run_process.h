#pragma once
// Runs a program as a user would from a shell (argv, standard input, exit
// status, both outputs), for black-box tests of the command-line tools.
#include <map>
#include <string>
#include <vector>

namespace oskadi::test {

struct ProcessResult {
  int exit_code = -1;  // 128 + signal when killed by one
  std::string out;
  std::string err;
};

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input = {},
                         const std::map<std::string, std::string>& env = {});

}  // namespace oskadi::test
