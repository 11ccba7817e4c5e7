// The parts of the atomic writer that are the same on every system; the
// file calls are in atomic_file_posix.cpp and atomic_file_windows.cpp.
#include "platform/atomic_file.h"

#include <algorithm>
#include <cstring>

#include "platform/file_error.h"
#include "platform/settings.h"
#include "platform/wipe.h"

namespace oskadi::platform {

namespace fs = std::filesystem;

void RefuseSettingsFile(const fs::path& target, const fs::path& final) {
  std::error_code ec;
  const fs::path out = fs::weakly_canonical(final, ec);
  for (const fs::path& settings : SettingsCandidates()) {
    std::error_code same_ec, canonical_ec;
    // The same file under another name or link, or the very place one would be looked for.
    const bool same = fs::equivalent(final, settings, same_ec) ||
                      (!ec && fs::weakly_canonical(settings, canonical_ec) == out && !canonical_ec);
    if (same)
      ThrowFileError("Cannot create file", target,
                     "It is the program's settings file, which holds the codec password");
  }
}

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
