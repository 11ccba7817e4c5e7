#pragma once
// How many times any process opens a file while a piece of a test runs, as
// the kernel reports it (inotify): how often a command reads its input.
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

namespace oskadi::test {

inline int OpensDuring(const std::filesystem::path& file, const std::function<void()>& run) {
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0 || inotify_add_watch(fd, file.c_str(), IN_OPEN | IN_CLOSE) < 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  // Closes are watched too: the kernel folds an event into the one before it
  // when the two are alike, and an open then always follows a close.
  run();
  int opens = 0;
  alignas(inotify_event) char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
    for (char* p = buffer; p < buffer + n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(p);
      opens += (e->mask & IN_OPEN) != 0;
      p += sizeof(inotify_event) + e->len;
    }
  ::close(fd);
  return opens;
}

}  // namespace oskadi::test
