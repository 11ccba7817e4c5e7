/*
 * Windows side of the atomic writer: it follows an output path through its symbolic links, refuses
 * folders and devices, and writes the new file as a hidden partial file beside the target. The
 * constructor creates that partial file exclusively. The shared Write fills the buffer, and Flush
 * hands it to WriteAll. Commit flushes it to disk, unhides it and puts it in place with
 * ReplaceFileW or MoveFileExW. Discard closes the handle and deletes the partial file, and the
 * destructor calls it when no commit happened. CheckOutputWritable and CopyIntoNewFile use the
 * same exclusive create, CreateNew, with its owner-only access for private modes.
 */
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

#include "platform/atomic_file.h"
#include "platform/file_error.h"
#include "platform/wipe.h"
#include "platform/read_file.h"
#include "platform/win_error.h"
#include "platform/win_security.h"

namespace oskadi::platform {

namespace fs = std::filesystem;

namespace {
constexpr std::size_t kBufferSize = 64 * 1024;
constexpr int kMaxLinkHops = 40;

fs::path FolderOf(const fs::path& file) { return file.parent_path().empty() ? fs::path(".") : file.parent_path(); }

// An existing output must be a regular file: a folder or a device ("NUL",
// "CON") is never what was meant.
bool ExistingRegularFile(const fs::path& target, const fs::path& final) {
  const DWORD attributes = ::GetFileAttributesW(final.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD err = ::GetLastError();
    // A missing file or folder is no error, since the output will be new; any other failure, such
    // as access denied, throws.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return false;
    ThrowWindowsFileError("Cannot create file", target, err);
  }
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) ThrowFileError("Cannot create file", target, EISDIR);
  if (attributes & FILE_ATTRIBUTE_DEVICE) ThrowFileError("Cannot create file", target, "Not a regular file (a device)");
  // Opened with no access rights only to ask its type: GetFileType tells a disk file from a device
  // or pipe that the attributes did not mark. When it cannot be opened, the attribute checks
  // stand.
  const HANDLE h = ::CreateFileW(final.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    const DWORD type = ::GetFileType(h);
    ::CloseHandle(h);
    if (type != FILE_TYPE_DISK) ThrowFileError("Cannot create file", target, "Not a regular file (a device)");
  }
  return true;
}

std::wstring HiddenName(const fs::path& final, const wchar_t* ending) {
  static thread_local std::random_device rd;
  return L"." + final.filename().wstring() + L"." + std::to_wstring(rd()) + ending;
}

// A new file made exclusively; INVALID_HANDLE_VALUE and the error otherwise.
// A mode that leaves group and others nothing makes a file only its user may
// open, whatever the folder would have it inherit.
HANDLE CreateNew(const fs::path& path, DWORD flags = FILE_ATTRIBUTE_NORMAL, unsigned mode = 0666) {
  SECURITY_ATTRIBUTES own{sizeof own, nullptr, FALSE};
  // For example, 0600 leaves group and others nothing, so the file gets the private descriptor;
  // 0644 leaves 044, and the folder's inherited access applies.
  if ((mode & 077) == 0) {
    own.lpSecurityDescriptor = PrivateFileSecurity();
    if (!own.lpSecurityDescriptor) {
      ::SetLastError(ERROR_ACCESS_DENIED);
      // When the private descriptor cannot be built, the create fails rather than making the file
      // with the inherited access.
      return INVALID_HANDLE_VALUE;
    }
  }
  // Share mode 0 lets no other handle open the file while it is written. CREATE_NEW fails with
  // ERROR_FILE_EXISTS on a taken name, which the callers retry with a new name.
  return ::CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, 0, own.lpSecurityDescriptor ? &own : nullptr, CREATE_NEW,
                       flags, nullptr);
}

// Writes all of it or returns the error.
DWORD WriteAll(HANDLE h, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    DWORD done = 0;
    // WriteFile takes a DWORD count, so each call asks for at most 1 GiB; a 3 GiB buffer takes at
    // least three calls.
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
    if (!::WriteFile(h, p, ask, &done, nullptr)) return ::GetLastError();
    // A call that succeeds with nothing written would loop forever, so it is reported as a full
    // disk.
    if (done == 0) return ERROR_DISK_FULL;
    p += done;
    n -= done;
  }
  return 0;
}

}  // namespace

fs::path ResolveOutputPath(const fs::path& target) {
  fs::path p = target;
  for (int hops = 0;; ++hops) {
    std::error_code ec;
    // With an error code, is_symlink is false for a missing path, so a target that does not exist
    // yet ends the walk as it stands.
    if (!fs::is_symlink(p, ec)) return p;
    if (hops == kMaxLinkHops) ThrowFileError("Cannot create file", target, ELOOP);
    const fs::path link = fs::read_symlink(p, ec);
    if (ec) ThrowFileError("Cannot create file", target, ec.value());
    // A relative link is read from the link's own folder: out/fw.bin pointing to ../img/fw.bin
    // gives out/../img/fw.bin.
    p = link.is_absolute() ? link : FolderOf(p) / link;
  }
}

void CheckOutputWritable(const fs::path& target) {
  if (target.empty()) ThrowFileError("Cannot create file", target, ENOENT);
  const fs::path final = ResolveOutputPath(target);
  RefuseSettingsFile(target, final);
  ExistingRegularFile(target, final);
  const fs::path dir = FolderOf(final);
  for (int attempt = 0; attempt < 16; ++attempt) {
    // The system deletes the probe when its handle closes, so proving the folder writable leaves
    // no file to remove.
    const HANDLE h = CreateNew(dir / HiddenName(final, L".probe"), FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE);
    if (h != INVALID_HANDLE_VALUE) {
      ::CloseHandle(h);
      return;
    }
    const DWORD err = ::GetLastError();
    // A name clash retries with another random name, up to 16 times; any other error throws at
    // once.
    if (err != ERROR_FILE_EXISTS) ThrowWindowsFileError("Cannot create file", target, err);
  }
  ThrowFileError("Cannot create file", target, EEXIST);
}

bool CopyIntoNewFile(const fs::path& from, const fs::path& to, unsigned mode) {
  RegularFile in(from);
  const HANDLE out = CreateNew(to, FILE_ATTRIBUTE_NORMAL, mode);
  if (out == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_FILE_EXISTS) return false;
    ThrowWindowsFileError("Cannot create file", to, err);
  }
  std::vector<std::uint8_t> buffer(kBufferSize);
  DWORD err = 0;
  try {
    for (;;) {
      const std::size_t n = in.ReadSome(buffer.data(), buffer.size());
      if (n == 0) break;
      if ((err = WriteAll(out, buffer.data(), n)) != 0) break;
    }
  } catch (const FileError&) {
    WipeBytes(buffer);
    ::CloseHandle(out);
    ::DeleteFileW(to.c_str());
    throw;
  }
  WipeBytes(buffer);
  // The copy is flushed to disk before the handle closes, so it is on disk when true is returned.
  if (!err && !::FlushFileBuffers(out)) err = ::GetLastError();
  ::CloseHandle(out);
  if (err) {
    ::DeleteFileW(to.c_str());
    ThrowWindowsFileError("Stream write error", to, err);
  }
  return true;
}

AtomicFileWriter::AtomicFileWriter(fs::path target, unsigned mode) : target_(std::move(target)), buffer_(kBufferSize) {
  if (target_.empty()) ThrowFileError("Cannot create file", target_, ENOENT);
  final_ = ResolveOutputPath(target_);
  RefuseSettingsFile(target_, final_);
  ExistingRegularFile(target_, final_);
  const fs::path dir = FolderOf(final_);
  // Exclusive create with an unguessable name: nothing else can be there first.
  for (int attempt = 0; attempt < 16 && !handle_; ++attempt) {
    // Hidden partial files carry no pid, unlike the named ones on POSIX, so a leftover from a dead
    // process is not found and removed here.
    temp_ = dir / HiddenName(final_, L".part");
    const HANDLE h = CreateNew(temp_, FILE_ATTRIBUTE_HIDDEN, mode);
    if (h != INVALID_HANDLE_VALUE) {
      handle_ = h;
      break;
    }
    const DWORD err = ::GetLastError();
    if (err != ERROR_FILE_EXISTS) {
      temp_.clear();
      ThrowWindowsFileError("Cannot create file", target_, err);
    }
  }
  if (!handle_) {
    temp_.clear();
    ThrowFileError("Cannot create file", target_, EEXIST);
  }
}

void AtomicFileWriter::Flush() {
  if (const DWORD err = WriteAll(static_cast<HANDLE>(handle_), buffer_.data(), used_); err != 0)
    ThrowWindowsFileError("Stream write error", target_, err);
  used_ = 0;
}

// Partial files always have a name here, so there is nothing to link.
void AtomicFileWriter::LinkUnderTempName() {}

void AtomicFileWriter::Commit() {
  // A Commit after a commit, or after a failure that discarded the file, does nothing.
  if (committed_ || !handle_) return;
  Flush();
  if (!::FlushFileBuffers(static_cast<HANDLE>(handle_))) ThrowWindowsFileError("Stream write error", target_, ::GetLastError());
  ::CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
  // The partial file was hidden; the finished one is not.
  ::SetFileAttributesW(temp_.c_str(), FILE_ATTRIBUTE_NORMAL);
  bool done = false;
  DWORD err = 0;
  // Only an existing target goes to ReplaceFileW, and err keeps its error so that the report names
  // the first failure.
  if (::GetFileAttributesW(final_.c_str()) != INVALID_FILE_ATTRIBUTES) {
    // Keeps the replaced file's security, attributes and creation time.
    done = ::ReplaceFileW(final_.c_str(), temp_.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr);
    if (!done) err = ::GetLastError();
  }
  if (!done) {
    // No target yet, or one ReplaceFileW cannot take (another volume, a file
    // system without its support): a plain replacing move.
    done = ::MoveFileExW(temp_.c_str(), final_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!done && err == 0) err = ::GetLastError();
  }
  if (!done) {
    // Discard deletes the partial file (its handle is already closed), so a failed commit leaves
    // no partial file behind.
    Discard();
    ThrowWindowsFileError("Cannot create file", target_, err ? err : ::GetLastError());
  }
  temp_.clear();
  committed_ = true;
}

void AtomicFileWriter::Discard() noexcept {
  if (handle_) {
    ::CloseHandle(static_cast<HANDLE>(handle_));
    handle_ = nullptr;
  }
  if (!temp_.empty()) ::DeleteFileW(temp_.c_str());
  temp_.clear();
}

}  // namespace oskadi::platform
