/*
 * Keeps a map-made image's bytes in a temporary file that is created by the first non-empty Append
 * and deleted by Clear or the destructor. Append always writes at the end, and ReadAt copies back
 * any range within Size. Every public method takes the one mutex, so an operation's thread can
 * append while a caller reads.
 */
#include "dfuse/file/image_spool.h"

#include <stdexcept>
#include <system_error>

#include "platform/file_error.h"
#include "platform/temp_dir.h"

namespace oskadi::dfuse {

FileSpool::~FileSpool() { Remove(); }

void FileSpool::Remove() noexcept {
  if (file_.is_open()) file_.close();
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove(path_, ec);
  path_.clear();
  size_ = 0;
}

std::uint64_t FileSpool::Size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

void FileSpool::Append(std::span<const BYTE> bytes) {
  std::lock_guard lock(mutex_);
  if (bytes.empty()) return;
  // An empty path means no file exists yet. After Clear the path is empty again, so the next
  // Append makes a new file.
  if (path_.empty()) {
    // Plain firmware: in the private folder, for its owner alone.
    path_ = platform::NewTempFirmwareFile();
    file_.open(path_, std::ios::in | std::ios::out | std::ios::binary | std::ios::trunc);
    if (!file_) {
      const auto path = path_;
      // The path is copied first because Remove clears it. Remove also resets the spool, so a
      // later Append tries again with a fresh file.
      Remove();
      platform::ThrowFileError("Cannot open file", path, "it could not be opened for writing");
    }
  }
  // The position is set explicitly because a ReadAt in between moves the stream's position.
  file_.seekp(static_cast<std::streamoff>(size_));
  file_.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!file_) {
    // Clearing the fail state keeps the stream usable. size_ is not advanced, so the next Append
    // writes over the bytes that failed.
    file_.clear();
    platform::ThrowFileError("Cannot write file", path_, "the write failed (is the disk full?)");
  }
  size_ += bytes.size();
}

void FileSpool::ReadAt(std::uint64_t offset, std::span<BYTE> out) const {
  std::lock_guard lock(mutex_);
  if (out.empty()) return;
  // offset is tested first so that size_ - offset cannot wrap. With size_ 100, reading 20 bytes at
  // offset 90 is refused.
  if (offset > size_ || out.size() > size_ - offset) throw std::out_of_range("read past the spooled bytes");
  // Buffered appended bytes are flushed before the stream switches from writing to reading.
  file_.flush();
  file_.seekg(static_cast<std::streamoff>(offset));
  file_.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  if (!file_) {
    file_.clear();
    platform::ThrowFileError("Cannot read file", path_, "the read failed");
  }
}

void FileSpool::Clear() {
  std::lock_guard lock(mutex_);
  Remove();
}

}  // namespace oskadi::dfuse
