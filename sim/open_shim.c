/* Preloaded beside umockdev's library: makes opening a simulated device node
 * fail with EACCES while the test bed says so, which root cannot otherwise
 * get from file permissions. Built without sanitizers so that any program
 * (dfu-util too) can load it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int denied(const char *path) {
  static const char prefix[] = "/dev/bus/usb/";
  if (!path || strncmp(path, prefix, sizeof prefix - 1) != 0) return 0;
  const char *root = getenv("UMOCKDEV_DIR");
  if (!root) return 0;
  char marker[4096];
  if (snprintf(marker, sizeof marker, "%s/oskadi-deny-open%s", root, path) >= (int)sizeof marker) return 0;
  /* faccessat with AT_EACCESS would follow umockdev's redirection rules; a
   * marker outside /dev and /sys is not redirected. */
  return access(marker, F_OK) == 0;
}

#define FORWARD_OPEN(name, ...)                                         \
  if (denied(path)) {                                                   \
    errno = EACCES;                                                     \
    return -1;                                                          \
  }                                                                     \
  mode_t mode = 0;                                                      \
  if (flags & (O_CREAT | O_TMPFILE)) {                                  \
    va_list ap;                                                         \
    va_start(ap, flags);                                                \
    mode = va_arg(ap, mode_t);                                          \
    va_end(ap);                                                         \
  }                                                                     \
  static int (*real)() = NULL;                                          \
  if (!real) real = (int (*)())dlsym(RTLD_NEXT, name);                  \
  return real(__VA_ARGS__, mode);

int open(const char *path, int flags, ...) { FORWARD_OPEN("open", path, flags) }
int open64(const char *path, int flags, ...) { FORWARD_OPEN("open64", path, flags) }
int openat(int dirfd, const char *path, int flags, ...) { FORWARD_OPEN("openat", dirfd, path, flags) }
int openat64(int dirfd, const char *path, int flags, ...) { FORWARD_OPEN("openat64", dirfd, path, flags) }

/* Fortified builds (libusb's among them) call these instead of open(). */
#define FORWARD_OPEN2(name, ...)                       \
  if (denied(path)) {                                  \
    errno = EACCES;                                    \
    return -1;                                         \
  }                                                    \
  static int (*real)() = NULL;                         \
  if (!real) real = (int (*)())dlsym(RTLD_NEXT, name); \
  return real(__VA_ARGS__);

int __open_2(const char *path, int flags) { FORWARD_OPEN2("__open_2", path, flags) }
int __open64_2(const char *path, int flags) { FORWARD_OPEN2("__open64_2", path, flags) }
int __openat_2(int dirfd, const char *path, int flags) { FORWARD_OPEN2("__openat_2", dirfd, path, flags) }
int __openat64_2(int dirfd, const char *path, int flags) { FORWARD_OPEN2("__openat64_2", dirfd, path, flags) }
