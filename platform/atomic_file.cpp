// The parts of the atomic writer that are the same on every system; the
// file calls are in atomic_file_posix.cpp and atomic_file_windows.cpp.
#include "platform/atomic_file.h"

#include <algorithm>
#include <cstring>

#include "platform/wipe.h"

namespace oskadi::platform {

AtomicFileWriter::~AtomicFileWriter() {
  if (!committed_) Discard();
  WipeBytes(buffer_);
}

void AtomicFileWriter::Write(const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    if (used_ == buffer_.size()) Flush();
    const std::size_t n = std::min(size, buffer_.size() - used_);
    std::memcpy(buffer_.data() + used_, p, n);
    used_ += n;
    p += n;
    size -= n;
  }
}

}  // namespace oskadi::platform
