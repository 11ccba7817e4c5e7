#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace oskadi::cli {

// A wrong command line; main() prints it with a hint and exits with kExitUsage.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A number given on the command line, decimal or 0x hex, at most max; a usage
// error naming the option (what) otherwise.
std::uint32_t ParseNumber(const std::string& text, std::uint32_t max, const char* what);

// Options of the form --flag, --name VALUE and --name=VALUE, and positionals.
// "--" ends the options. Unknown options are usage errors. An option with an
// optional value (`optional`) takes --name=VALUE, or the next argument when
// that is a number; Flag() tells it was given, Value() is "" without a value.
class Args {
 public:
  Args(const std::vector<std::string>& argv, std::set<std::string> flags, std::set<std::string> valued,
       const std::set<std::string>& optional = {});

  bool Flag(const std::string& name) const { return flags_.count(name) != 0; }
  std::optional<std::string> Value(const std::string& name) const;     // last one given
  std::vector<std::string> Values(const std::string& name) const;      // all, in order
  const std::vector<std::string>& Positionals() const { return positionals_; }
  // The positionals, exactly `count` of them, or a usage error naming what is missing.
  const std::vector<std::string>& Expect(std::size_t count, const char* what) const;

 private:
  std::set<std::string> flags_;
  std::multimap<std::string, std::string> values_;
  std::vector<std::string> order_;
  std::vector<std::string> positionals_;
};

}  // namespace oskadi::cli
