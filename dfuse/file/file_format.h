#pragma once
// The decoder and encoder every DfuSe file path goes through. Knows nothing of USB.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "dfuse/address_range.h"
#include "dfuse/file/file_check.h"
#include "dfuse/file/wire.h"
#include "dfuse/image.h"
#include "dfuse/types.h"

namespace oskadi::dfuse {

// A DfuSe file as decoded: its identity and its targets, in file order.
struct DfuFileContents {
  WORD vid = 0;
  WORD pid = 0;
  WORD bcd = 0;
  std::vector<Image> images;
};

// The one DfuSe decoder. It takes a file's bytes as they go by (from disk,
// out of the codec, or all at once) and judges the whole once every byte was
// added: the file check (ParseDFU_File's codes) and the structure (the
// reader's codes, in its order: suffix and CRC, prefix, each target in turn,
// then what is left over).
//
// kStructure keeps no element data: memory follows the headers really read,
// whatever sizes they claim. kKeepData builds the images as well, each
// element's bytes as they arrive; `size_hint`, the number of bytes the caller
// knows will come (a file's size), lets it reserve an element's room at once,
// never more than the bytes still to come.
class TDfuFileDecoder {
 public:
  enum class Mode { kStructure, kKeepData };

  struct Target {
    BYTE alternate = 0;
    std::string name;
    DWORD declaredSize = 0;  // dwTargetSize
    DWORD nbElements = 0;    // dwNbElements
    std::vector<AddressRange> elements;  // as far as they were read
    std::uint64_t bytes = 0;             // of the elements read
    std::uint64_t end = 0;               // offset just past its last element
    bool complete = false;               // all its elements were read
  };

  explicit TDfuFileDecoder(Mode mode = Mode::kStructure, std::uint64_t size_hint = 0);

  void Add(std::span<const BYTE> bytes);

  // Once every byte was added. The file check's verdict, with VID, PID,
  // Version and crc set as ParseDFU_File sets them.
  DWORD Check(WORD& VID, WORD& PID, WORD& Version, DWORD& crc) const { return check_.Result(VID, PID, Version, crc); }
  // STDFUFILES_NOERROR, STDFUFILES_BADSUFFIX, STDFUFILES_BADFORMAT or
  // STDFUFILES_BADADDRESSRANGE.
  DWORD Structure() const;
  const std::vector<Target>& Targets() const { return targets_; }
  std::uint64_t Size() const { return check_.Size(); }
  // kKeepData: Structure()'s code, and on STDFUFILES_NOERROR the file's
  // identity and images, moved into out (the decoder keeps none of them).
  DWORD Take(DfuFileContents& out);

 private:
  enum class Want { kPrefix, kTarget, kElement, kData, kDone, kBroken };
  void Record();  // a whole record is in record_
  void TakeData(std::span<const BYTE> data);

  Mode mode_;
  std::uint64_t size_hint_;
  TDfuFileCheck check_;
  Want want_ = Want::kPrefix;
  BYTE record_[sizeof(wire::TargetPrefix)] = {};
  std::size_t record_used_ = 0;
  std::uint64_t pos_ = 0;        // bytes the structure has taken
  std::uint64_t data_left_ = 0;  // of the element being read
  wire::Prefix prefix_{};
  bool prefix_read_ = false;
  std::vector<Target> targets_;
  std::vector<Image> images_;  // kKeepData: one per target, as far as read
};

// Feeds a file on disk to a decoder in pieces. STDFUFILES_UNABLETOOPENFILE
// when it cannot be read (the decoder then holds what came before), with the
// system's words in `why` when given.
DWORD ReadDfuFile(const std::filesystem::path& path, TDfuFileDecoder& decoder, std::string* why = nullptr);

// Decodes a whole DfuSe file held in memory. Checks the suffix first
// (STDFUFILES_BADSUFFIX: signature, length, DFU release, CRC), then every size
// and count against the bytes really there (STDFUFILES_BADFORMAT), and the
// elements' ranges (STDFUFILES_BADADDRESSRANGE: past 4 GiB, or overlapping
// within a target). Returns STDFUFILES_NOERROR and fills out, or a code.
DWORD DecodeDfuFile(std::span<const BYTE> bytes, DfuFileContents& out);

// One target's bytes (target prefix, element headers, data), ready to append.
// Refuses elements past 4 GiB or overlapping (STDFUFILES_BADADDRESSRANGE) and
// a target too big for its 32-bit size field (STDFUFILES_BADFORMAT). Names
// longer than 254 bytes are cut to them, so that the
// 255-byte field always ends in a zero.
DWORD EncodeTarget(const Image& image, std::vector<BYTE>& out);

// A complete file around targets made by EncodeTarget: prefix with the image
// size (file length without the suffix), the targets, suffix and CRC.
// Refuses more than 255 targets or a file past 4 GiB (STDFUFILES_BADFORMAT).
DWORD EncodeDfuFile(WORD vid, WORD pid, WORD bcd, std::span<const std::vector<BYTE>> targets,
                    std::vector<BYTE>& out);

// One target of a file written by TDfuFileWriter: its elements' places and
// sizes, their bytes to come.
struct TargetLayout {
  BYTE alternate = 0;
  std::string name;
  std::vector<AddressRange> elements;
};

// Writes a DfuSe file whose sizes are known before its bytes, as the bytes
// come: each header as the data reaches it, the suffix and its CRC at the
// end. Memory stays that of the headers, whatever the elements hold.
class TDfuFileWriter {
 public:
  using Sink = std::function<void(std::span<const BYTE>)>;

  // STDFUFILES_NOERROR, or the code EncodeTarget and EncodeDfuFile refuse
  // these targets with (ranges past 4 GiB or overlapping, sizes past their
  // 32-bit fields, more than 255 targets).
  static DWORD Check(std::span<const TargetLayout> targets);

  // Targets that passed Check(); the prefix goes to `sink` at once.
  TDfuFileWriter(WORD vid, WORD pid, WORD bcd, std::vector<TargetLayout> targets, Sink sink);
  // The elements' bytes, in file order, in pieces of any size.
  void Data(std::span<const BYTE> bytes);
  // Bytes the element being written still waits for (0 past the last).
  std::uint64_t Left() const { return left_; }
  // The suffix. Throws std::logic_error unless every element got its bytes.
  void Finish();

 private:
  void Emit(std::span<const BYTE> bytes);
  template <class Record>
  void EmitRecord(const Record& r);
  void Advance();  // headers up to the next element that waits for bytes

  std::vector<TargetLayout> targets_;
  Sink sink_;
  WORD vid_, pid_, bcd_;
  DWORD crc_ = 0xFFFFFFFF;
  std::size_t target_ = 0;
  std::size_t next_element_ = 0;
  bool target_started_ = false;
  std::uint64_t left_ = 0;
};

}  // namespace oskadi::dfuse
