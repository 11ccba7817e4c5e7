// Runs the file check over arbitrary files: it must never fail but with one
// of its codes, and must agree with the in-memory check.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "dfuse/file/file_check.h"

using namespace oskadi::dfuse;

namespace {
void Require(bool ok) {
  if (!ok) std::abort();
}

// One scratch file for the whole run, rewritten per input; in memory when the
// machine offers a RAM file system, so the run is not bound by the disk.
struct Scratch {
  std::filesystem::path path;
  int fd = -1;
  Scratch() {
    const std::filesystem::path dir = std::filesystem::is_directory("/dev/shm") ? "/dev/shm"
                                                                                 : std::filesystem::temp_directory_path();
    std::string name = (dir / "oskadi-fuzz-parse-XXXXXX").string();
    fd = ::mkstemp(name.data());
    Require(fd >= 0);
    path = name;
  }
  ~Scratch() {
    ::close(fd);
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  void Put(const uint8_t* data, size_t size) {
    Require(::ftruncate(fd, 0) == 0);
    Require(size == 0 || ::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Scratch scratch;
  scratch.Put(data, size);

  WORD vid = 1, pid = 2, version = 3;
  DWORD crc = 4;
  const DWORD rc = ParseDFU_File(scratch.path, vid, pid, version, crc);
  Require(rc == 0 || rc == 1 || rc == 2 || rc == 3);

  WORD vid2 = 1, pid2 = 2, version2 = 3;
  DWORD crc2 = 4;
  Require(ParseDFU_Bytes({data, size}, vid2, pid2, version2, crc2) == rc);
  Require(vid == vid2 && pid == pid2 && version == version2 && crc == crc2);
  if (rc == 0 || rc == 3) Require(crc == calculateCRC({data, size}));
  if (rc != 0) Require(vid == 1 && pid == 2 && version == 3);
  return 0;
}
