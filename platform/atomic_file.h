#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace oskadi::platform {

// Where a write to `target` lands: a symbolic link is followed to the file it
// names (which need not exist yet), so the link stays a link.
std::filesystem::path ResolveOutputPath(const std::filesystem::path& target);

// Throws FileError unless `target` can be written as an output: it is a
// regular file or absent (a folder, a device, a FIFO or a socket is refused),
// it is not the program's settings file (RefuseSettingsFile), and a file can
// really be made in its folder. The proof is a file made there
// and removed again, with no name at all where the file system allows.
void CheckOutputWritable(const std::filesystem::path& target);

// Throws FileError when `final`, where an output named `target` lands, is the
// program's settings file or a place it is looked for (SettingsCandidates):
// an output there would replace the codec's password, and every later
// command would fail. Compared as files where it exists, else by path.
void RefuseSettingsFile(const std::filesystem::path& target, const std::filesystem::path& final);

// Copies `from` into a new file `to` of the given mode (on Windows as for
// AtomicFileWriter below), made exclusively:
// false, with nothing done, when `to` already exists. Throws FileError when
// the copy cannot be made; a partial copy is removed.
bool CopyIntoNewFile(const std::filesystem::path& from, const std::filesystem::path& to, unsigned mode);

// Writes a new file beside its target and puts it in the target's place only
// on Commit(). Destroyed without a commit, it leaves nothing: a failure never
// leaves a half-written file, nor truncates a good one that was there. The
// new file has no name until it is complete where the file system allows (a
// crash leaves nothing behind); elsewhere it is a hidden partial file (below).
// On Windows the complete file replaces the target with ReplaceFileW (which
// keeps the target's security and attributes) or, when there is none yet,
// MoveFileExW, both written through to the disk.
// A symlinked target is written at the file the link names; a target that is
// not a regular file is refused. Output is buffered; a write or commit
// failure throws FileError.
// A named partial file, ".<name>.<pid>.<n>.part", is its owner's alone (0600)
// until the commit gives it its mode; one left beside the same output by a
// process that has died is removed when the next writer of that output starts.
#ifndef _WIN32
// Tests reach the named partial files of file systems without unnamed ones
// (O_TMPFILE) by turning the unnamed ones off.
void SetUnnamedFilesForTesting(bool allowed);
#endif

class AtomicFileWriter {
 public:
  // mode is the new file's permission (the umask applies, as for any new file);
  // when the target exists, its permission is kept instead. On Windows a mode
  // that leaves group and others nothing gives the file an access list that
  // grants the user alone.
  explicit AtomicFileWriter(std::filesystem::path target, unsigned mode = 0666);
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  void Write(const void* data, std::size_t size);
  void Commit();
  const std::filesystem::path& Target() const { return target_; }

 private:
  void Flush();
  void Discard() noexcept;
  void LinkUnderTempName();

  std::filesystem::path target_;  // as the caller named it, for messages
  std::filesystem::path final_;   // where the file lands
  std::filesystem::path temp_;    // the named partial file, when there is one
#ifdef _WIN32
  void* handle_ = nullptr;        // the partial file, open for writing
#else
  int fd_ = -1;
  bool anonymous_ = false;        // made with O_TMPFILE: no name yet
  unsigned named_mode_ = 0600;    // what a named partial file becomes on the commit
#endif
  std::vector<std::uint8_t> buffer_;
  std::size_t used_ = 0;
  bool committed_ = false;
};

}  // namespace oskadi::platform
