#pragma once
// printf-style formatting for the log lines, whose formats are fixed texts.
#include <cstdio>
#include <string>

namespace oskadi::ops {

template <class... A>
std::string Format(const char* f, A... a) {
  char buf[160];
  std::snprintf(buf, sizeof buf, f, a...);
  return buf;
}

}  // namespace oskadi::ops
