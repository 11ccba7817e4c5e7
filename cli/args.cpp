/*
 * Parses a command line into flags, valued options and positionals, checked against the option
 * names the caller allows, and parses the numbers those options carry. The constructor does all
 * the work in one pass and throws UsageError at the first bad word. The accessors then only read
 * what it stored.
 */
#include "cli/args.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace oskadi::cli {

std::uint32_t ParseNumber(const std::string& text, std::uint32_t max, const char* what) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  const bool ok = !digits.empty() && std::all_of(digits.begin(), digits.end(), [hex](char c) {
    return hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : std::isdigit(static_cast<unsigned char>(c)) != 0;
  });
  // Signs and spaces fail the digit test. Capping at 8 hex or 10 decimal digits keeps stoull
  // within 64 bits, so it cannot throw, and the max check below does the rest: "4294967296" passes
  // here and is refused there.
  if (!ok || digits.size() > (hex ? 8u : 10u)) throw UsageError(std::string(what) + ": not a number: '" + text + "'");
  const unsigned long long v = std::stoull(digits, nullptr, hex ? 16 : 10);
  if (v > max) {
    char limit[16];
    std::snprintf(limit, sizeof limit, "0x%X", static_cast<unsigned>(max));
    throw UsageError(std::string(what) + ": " + text + " is larger than " + limit);
  }
  return static_cast<std::uint32_t>(v);
}

namespace {

// True for words such as "3" or "1.5" that start with a digit, so "-1" or ".5" are never taken as
// an optional value.
bool LooksLikeNumber(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c) || c == '.'; }) &&
         std::isdigit(static_cast<unsigned char>(s.front()));
}

}  // namespace

Args::Args(const std::vector<std::string>& argv, std::set<std::string> flags, std::set<std::string> valued,
           const std::set<std::string>& optional) {
  bool options_done = false;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    // A lone "-" and single characters are positionals, and so is every word after "--".
    if (options_done || a.size() < 2 || a[0] != '-' || a == "-") {
      positionals_.push_back(a);
      continue;
    }
    if (a == "--") {
      options_done = true;
      continue;
    }
    std::string name = a, value;
    bool has_value = false;
    // Only long options split at '='. "-x=1" stays one name and must match a listed option as
    // written.
    if (const auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      has_value = true;
    }
    if (optional.count(name)) {
      // The next word is taken only when it looks like a number, so "--opt file" leaves file a
      // positional and stores an empty value.
      if (!has_value && i + 1 < argv.size() && LooksLikeNumber(argv[i + 1])) value = argv[++i];
      flags_.insert(name);
      values_.emplace(name, value);
    } else if (flags.count(name)) {
      if (has_value) throw UsageError("option " + name + " takes no value");
      flags_.insert(name);
    } else if (valued.count(name)) {
      if (!has_value) {
        if (i + 1 >= argv.size()) throw UsageError("option " + name + " needs a value");
        value = argv[++i];
      }
      values_.emplace(name, value);
    } else {
      throw UsageError("unknown option " + name);
    }
  }
}

std::optional<std::string> Args::Value(const std::string& name) const {
  const auto [b, e] = values_.equal_range(name);
  if (b == e) return std::nullopt;
  // The multimap keeps equal keys in insertion order, so the end of the range holds the last one
  // given.
  return std::prev(e)->second;
}

std::vector<std::string> Args::Values(const std::string& name) const {
  std::vector<std::string> out;
  const auto [b, e] = values_.equal_range(name);
  for (auto it = b; it != e; ++it) out.push_back(it->second);
  return out;
}

const std::vector<std::string>& Args::Expect(std::size_t count, const char* what) const {
  if (positionals_.size() < count) throw UsageError(std::string("missing ") + what);
  if (positionals_.size() > count) throw UsageError("unexpected argument '" + positionals_[count] + "'");
  return positionals_;
}


}  // namespace oskadi::cli
