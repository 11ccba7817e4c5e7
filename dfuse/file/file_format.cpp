/*
 * Reads and writes DfuSe files. TDfuFileDecoder takes a file in pieces of any size and hands every
 * byte to a TDfuFileCheck for suffix and CRC. It walks prefix, target prefixes, element headers
 * and element data as a state machine, and can keep the data as images. Structure judges the
 * result afterwards and Take hands the images out. EncodeTarget and EncodeDfuFile build a file in
 * memory, while TDfuFileWriter streams one from a checked layout and ends it with a CRC-bearing
 * suffix in Finish.
 */
#include "dfuse/file/file_format.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <stdexcept>

#include "dfuse/file/crc.h"
#include "dfuse/result_codes.h"
#include "platform/file_error.h"
#include "platform/read_file.h"

namespace oskadi::dfuse {

namespace {

// Compares all N bytes, zeros included, so a field need not be terminated. Field and expected must
// have the same length for this to compile.
template <std::size_t N>
bool SameChars(const char (&field)[N], const char (&expected)[N]) {
  return std::memcmp(field, expected, N) == 0;
}

std::string TargetName(const wire::TargetPrefix& t) {
  if (t.bTargetNamed.get() == 0) return {};
  const char* begin = t.szTargetName;
  // A name that fills the whole field has no terminator; it ends with the field.
  const char* end = static_cast<const char*>(std::memchr(begin, 0, sizeof t.szTargetName));
  return std::string(begin, end ? end : begin + sizeof t.szTargetName);
}

wire::TargetPrefix TargetPrefixOf(BYTE alternate, const std::string& name, DWORD size, DWORD elements) {
  wire::TargetPrefix t{};
  std::memcpy(t.szSignature, wire::kTargetSignature, sizeof t.szSignature);
  t.bAlternateSetting = alternate;
  t.bTargetNamed.set(name.empty() ? 0 : 1);
  // Zero-terminated within the field, as readers that take it for a C string expect.
  std::memcpy(t.szTargetName, name.data(), std::min(name.size(), sizeof t.szTargetName - 1));
  t.dwTargetSize.set(size);
  t.dwNbElements.set(elements);
  return t;
}

wire::Prefix PrefixOf(DWORD body_size, std::size_t targets) {
  wire::Prefix p;
  std::memcpy(p.szSignature, wire::kPrefixSignature, sizeof p.szSignature);
  p.bVersion = wire::kPrefixVersion;
  p.DFUImageSize.set(body_size);
  p.bTargets = static_cast<BYTE>(targets);
  return p;
}

// Its CRC left 0: it covers everything before its own four bytes.
wire::Suffix SuffixOf(WORD vid, WORD pid, WORD bcd) {
  wire::Suffix s;
  s.bcdDevice.set(bcd);
  s.idProduct.set(pid);
  s.idVendor.set(vid);
  s.bcdDFU.set(wire::kBcdDfuSe);
  std::memcpy(s.ucDfuSignature, wire::kSuffixSignature, sizeof s.ucDfuSignature);
  s.bLength = wire::kSuffixLength;
  s.dwCRC.set(0);
  return s;
}

// Counts the bytes of a target after its prefix: each element's header plus its data. For example,
// elements of 100 and 28 bytes give 128 plus two headers.
std::uint64_t TargetSize(std::span<const AddressRange> elements) {
  std::uint64_t size = 0;
  for (const auto& e : elements) size += sizeof(wire::ElementHeader) + e.size;
  return size;
}

std::size_t RecordSize(bool prefix, bool target) {
  return prefix ? sizeof(wire::Prefix) : target ? sizeof(wire::TargetPrefix) : sizeof(wire::ElementHeader);
}

}  // namespace

// size_hint bounds how much an element's data buffer reserves, since a header's size may exceed
// what the file still holds.
TDfuFileDecoder::TDfuFileDecoder(Mode mode, std::uint64_t size_hint) : mode_(mode), size_hint_(size_hint) {}

void TDfuFileDecoder::Add(std::span<const BYTE> bytes) {
  // Every byte, suffix included, goes to the check first, so suffix and CRC are judged apart from
  // how the parse went.
  check_.Add(bytes);
  while (!bytes.empty()) {
    switch (want_) {
      case Want::kDone:
      case Want::kBroken:
        pos_ += bytes.size();  // the suffix, or bytes no target accounts for
        return;
      case Want::kData: {
        // Takes no more than the element still wants; the rest of the piece goes on to the next
        // record.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(data_left_, bytes.size()));
        if (mode_ == Mode::kKeepData) TakeData(bytes.first(n));
        data_left_ -= n;
        pos_ += n;
        bytes = bytes.subspan(n);
        if (data_left_ == 0) want_ = Want::kElement;
        // After the last data byte, Record is called with no bytes held and decides whether the
        // target has ended.
        if (want_ == Want::kElement) Record();  // an element may end its target
        break;
      }
      default: {
        const std::size_t size = RecordSize(want_ == Want::kPrefix, want_ == Want::kTarget);
        // A record may straddle pieces: record_used_ keeps what has arrived, and Record runs only
        // when the record is whole.
        const std::size_t n = std::min(size - record_used_, bytes.size());
        std::memcpy(record_ + record_used_, bytes.data(), n);
        record_used_ += n;
        pos_ += n;
        bytes = bytes.subspan(n);
        if (record_used_ == size) Record();
        break;
      }
    }
  }
}

void TDfuFileDecoder::TakeData(std::span<const BYTE> data) {
  auto& held = images_.back().elements.back().data;
  held.insert(held.end(), data.begin(), data.end());
}

// Called with a whole record in record_, or (want_ kElement, record_used_ 0)
// when an element's data has ended, to see whether its target is complete.
void TDfuFileDecoder::Record() {
  // Moves to the next target prefix until as many targets as the prefix declares have been met,
  // then to kDone, which swallows the suffix.
  const auto next_target = [this] {
    want_ = targets_.size() < prefix_.bTargets ? Want::kTarget : Want::kDone;
  };
  // Marks the last target complete and records pos_, the offset just past its last byte, which
  // Structure compares with the body's end.
  const auto target_done = [&] {
    Target& t = targets_.back();
    t.complete = true;
    t.end = pos_;
    next_target();
  };
  const bool keep = mode_ == Mode::kKeepData;
  switch (want_) {
    case Want::kPrefix:
      std::memcpy(&prefix_, record_, sizeof prefix_);
      prefix_read_ = true;
      // A wrong signature or version leaves everything after it unparsed; once the suffix passes,
      // Structure reports it as STDFUFILES_BADFORMAT.
      if (!SameChars(prefix_.szSignature, wire::kPrefixSignature) || prefix_.bVersion != wire::kPrefixVersion) {
        want_ = Want::kBroken;
        break;
      }
      next_target();
      break;
    case Want::kTarget: {
      wire::TargetPrefix t;
      std::memcpy(&t, record_, sizeof t);
      if (!SameChars(t.szSignature, wire::kTargetSignature)) {
        want_ = Want::kBroken;
        break;
      }
      Target target;
      target.alternate = t.bAlternateSetting;
      target.name = TargetName(t);
      target.declaredSize = t.dwTargetSize.get();
      target.nbElements = t.dwNbElements.get();
      // The image is pushed before its elements, so that TakeData has an image to append to.
      if (keep) images_.push_back({target.alternate, target.name, {}, ImageOrigin::kData});
      targets_.push_back(std::move(target));
      want_ = Want::kElement;
      // A target with no elements is complete at once, ending right after its prefix.
      if (targets_.back().nbElements == 0) target_done();
      break;
    }
    case Want::kElement: {
      Target& t = targets_.back();
      // Only the call from Add's data branch arrives with no bytes held; a header call always has
      // a whole record.
      if (record_used_ == 0) {  // the data of the last element ended
        if (t.elements.size() == t.nbElements) target_done();
        break;
      }
      wire::ElementHeader h;
      std::memcpy(&h, record_, sizeof h);
      const DWORD size = h.dwElementSize.get();
      t.elements.push_back({h.dwElementAddress.get(), size});
      t.bytes += size;
      if (keep) {
        images_.back().elements.push_back({h.dwElementAddress.get(), {}});
        // Room for what the file can still hold of it, never for what the header claims.
        if (size_hint_ > pos_)
          images_.back().elements.back().data.reserve(
              static_cast<std::size_t>(std::min<std::uint64_t>(size, size_hint_ - pos_)));
      }
      data_left_ = size;
      want_ = Want::kData;
      // A zero-size element has no data phase, so Add's data branch never runs for it and
      // completion is checked here instead.
      if (data_left_ == 0) {
        want_ = Want::kElement;
        if (t.elements.size() == t.nbElements) target_done();
      }
      break;
    }
    default: break;
  }
  record_used_ = 0;
}

DWORD TDfuFileDecoder::Structure() const {
  // Suffix and CRC first: only a file whose suffix and CRC hold is judged further.
  if (!check_.SuffixOk() || !check_.CrcOk()) return STDFUFILES_BADSUFFIX;
  const std::uint64_t body = check_.Size() - sizeof(wire::Suffix);
  if (!prefix_read_ || body < sizeof(wire::Prefix)) return STDFUFILES_BADFORMAT;
  if (!SameChars(prefix_.szSignature, wire::kPrefixSignature) || prefix_.bVersion != wire::kPrefixVersion)
    return STDFUFILES_BADFORMAT;
  // Writers disagree on whether the image size counts the suffix; both are
  // accepted, anything else is not this file's size.
  const DWORD image_size = prefix_.DFUImageSize.get();
  // For a 1000-byte body, an image size of 1000 or of 1000 plus the suffix's size passes.
  if (image_size != body && image_size != check_.Size()) return STDFUFILES_BADFORMAT;
  for (const Target& t : targets_) {
    // A target that runs into the suffix has taken the suffix's bytes for its own.
    if (!t.complete || t.end > body) return STDFUFILES_BADFORMAT;
    // The declared size counts element headers and data but not the target prefix: two elements of
    // 100 and 28 bytes need 128 plus two header sizes.
    if (t.bytes + std::uint64_t{sizeof(wire::ElementHeader)} * t.elements.size() != t.declaredSize)
      return STDFUFILES_BADFORMAT;
    // Overlap is checked within a target only; elements of different targets may share addresses.
    if (!CheckRanges(t.elements).Ok()) return STDFUFILES_BADADDRESSRANGE;
  }
  // Fewer targets than declared means the file ended, or the parse broke, before the later ones
  // began.
  if (targets_.size() != prefix_.bTargets) return STDFUFILES_BADFORMAT;
  // With no targets, the body must be the prefix alone, so a prefix declaring none followed
  // directly by the suffix can pass.
  const std::uint64_t end = targets_.empty() ? sizeof(wire::Prefix) : targets_.back().end;
  return end == body ? STDFUFILES_NOERROR : STDFUFILES_BADFORMAT;  // else bytes no target accounts for
}

// Hands out vid, pid, bcd and the kept images only for a file that Structure accepts; in any other
// mode it refuses.
DWORD TDfuFileDecoder::Take(DfuFileContents& out) {
  if (mode_ != Mode::kKeepData) return STDFUFILES_BADPARAMETER;
  if (const DWORD rc = Structure(); rc != STDFUFILES_NOERROR) return rc;
  DfuFileContents contents;
  DWORD crc = 0;
  check_.Result(contents.vid, contents.pid, contents.bcd, crc);
  contents.images = std::move(images_);
  // The moved-from vector is cleared, so a second Take returns no images.
  images_.clear();
  out = std::move(contents);
  return STDFUFILES_NOERROR;
}

// Only the platform's file errors become STDFUFILES_UNABLETOOPENFILE, with their text in why when
// it is given. NOERROR says only that every piece reached the decoder, whose Structure or Take
// still judges the file.
DWORD ReadDfuFile(const std::filesystem::path& path, TDfuFileDecoder& decoder, std::string* why) {
  try {
    platform::ReadFileInPieces(path, [&](std::span<const BYTE> piece) { decoder.Add(piece); });
  } catch (const platform::FileError& e) {
    if (why) *why = e.what();
    return STDFUFILES_UNABLETOOPENFILE;
  }
  return STDFUFILES_NOERROR;
}

DWORD DecodeDfuFile(std::span<const BYTE> bytes, DfuFileContents& out) {
  // The input's size is the hint, so no element reserves more than the bytes that follow it.
  TDfuFileDecoder decoder(TDfuFileDecoder::Mode::kKeepData, bytes.size());
  decoder.Add(bytes);
  return decoder.Take(out);
}

DWORD EncodeTarget(const Image& image, std::vector<BYTE>& out) {
  if (!CheckRangesOf(image.elements).Ok()) return STDFUFILES_BADADDRESSRANGE;
  std::uint64_t target_size = 0;
  for (const auto& e : image.elements) target_size += sizeof(wire::ElementHeader) + e.Size();
  if (target_size > 0xFFFFFFFF || image.elements.size() > 0xFFFFFFFF) return STDFUFILES_BADFORMAT;

  const wire::TargetPrefix t = TargetPrefixOf(image.alternate, image.name, static_cast<DWORD>(target_size),
                                             static_cast<DWORD>(image.elements.size()));

  std::vector<BYTE> bytes;
  bytes.reserve(sizeof t + static_cast<std::size_t>(target_size));
  wire::Put(bytes, t);
  for (const auto& e : image.elements) {
    wire::ElementHeader h;
    h.dwElementAddress.set(e.address);
    h.dwElementSize.set(static_cast<DWORD>(e.Size()));
    wire::Put(bytes, h);
    const auto held = e.Bytes();
    bytes.insert(bytes.end(), held.begin(), held.end());
    if (e.Size() > held.size()) bytes.insert(bytes.end(), e.Size() - held.size(), 0);  // not read yet
  }
  out = std::move(bytes);
  return STDFUFILES_NOERROR;
}

DWORD EncodeDfuFile(WORD vid, WORD pid, WORD bcd, std::span<const std::vector<BYTE>> targets,
                    std::vector<BYTE>& out) {
  if (targets.size() > wire::kMaxTargets) return STDFUFILES_BADFORMAT;
  const std::uint64_t body_size = std::accumulate(
      targets.begin(), targets.end(), std::uint64_t{sizeof(wire::Prefix)},
      [](std::uint64_t sum, const std::vector<BYTE>& t) { return sum + t.size(); });
  if (body_size > 0xFFFFFFFF) return STDFUFILES_BADFORMAT;

  std::vector<BYTE> bytes;
  bytes.reserve(static_cast<std::size_t>(body_size) + sizeof(wire::Suffix));
  wire::Put(bytes, PrefixOf(static_cast<DWORD>(body_size), targets.size()));
  for (const auto& t : targets) bytes.insert(bytes.end(), t.begin(), t.end());
  wire::Put(bytes, SuffixOf(vid, pid, bcd));
  // The CRC covers everything before its own four bytes.
  wire::Le32 crc;
  // calculateCRC leaves out the last four bytes, the suffix's zero CRC field, which the result
  // then overwrites.
  crc.set(calculateCRC(bytes));
  std::memcpy(bytes.data() + bytes.size() - sizeof crc, crc.b, sizeof crc);
  out = std::move(bytes);
  return STDFUFILES_NOERROR;
}

DWORD TDfuFileWriter::Check(std::span<const TargetLayout> targets) {
  if (targets.size() > wire::kMaxTargets) return STDFUFILES_BADFORMAT;
  std::uint64_t body_size = sizeof(wire::Prefix);
  for (const auto& t : targets) {
    if (!CheckRanges(t.elements).Ok()) return STDFUFILES_BADADDRESSRANGE;
    const std::uint64_t size = TargetSize(t.elements);
    if (size > 0xFFFFFFFF || t.elements.size() > 0xFFFFFFFF) return STDFUFILES_BADFORMAT;
    body_size += sizeof(wire::TargetPrefix) + size;
  }
  return body_size > 0xFFFFFFFF ? STDFUFILES_BADFORMAT : STDFUFILES_NOERROR;
}

TDfuFileWriter::TDfuFileWriter(WORD vid, WORD pid, WORD bcd, std::vector<TargetLayout> targets, Sink sink)
    : targets_(std::move(targets)), sink_(std::move(sink)), vid_(vid), pid_(pid), bcd_(bcd) {
  // A layout that Check refuses throws here, so the narrowing casts below and in Advance stay
  // within 32 bits.
  if (Check(targets_) != STDFUFILES_NOERROR) throw std::logic_error("DfuSe file layout not checked");
  std::uint64_t body_size = sizeof(wire::Prefix);
  for (const auto& t : targets_) body_size += sizeof(wire::TargetPrefix) + TargetSize(t.elements);
  EmitRecord(PrefixOf(static_cast<DWORD>(body_size), targets_.size()));
  Advance();
}

void TDfuFileWriter::Emit(std::span<const BYTE> bytes) {
  crc_ = UpdateCRC(crc_, bytes);
  sink_(bytes);
}

template <class Record>
void TDfuFileWriter::EmitRecord(const Record& r) {
  std::vector<BYTE> bytes;
  wire::Put(bytes, r);
  Emit(bytes);
}

void TDfuFileWriter::Advance() {
  // Writes every record due before the next data byte. A zero-size element or an empty target is
  // written whole and the loop goes on; it stops with left_ above zero or after the last target.
  while (left_ == 0 && target_ < targets_.size()) {
    const TargetLayout& t = targets_[target_];
    if (!target_started_) {
      EmitRecord(TargetPrefixOf(t.alternate, t.name, static_cast<DWORD>(TargetSize(t.elements)),
                                static_cast<DWORD>(t.elements.size())));
      target_started_ = true;
      next_element_ = 0;
    }
    if (next_element_ == t.elements.size()) {
      ++target_;
      target_started_ = false;
      continue;
    }
    const AddressRange& e = t.elements[next_element_++];
    wire::ElementHeader h;
    h.dwElementAddress.set(static_cast<DWORD>(e.address));
    h.dwElementSize.set(static_cast<DWORD>(e.size));
    EmitRecord(h);
    left_ = e.size;
  }
}

void TDfuFileWriter::Data(std::span<const BYTE> bytes) {
  while (!bytes.empty()) {
    // More data than the layout's elements hold is a logic error, thrown when the first excess
    // byte arrives.
    if (left_ == 0) throw std::logic_error("more bytes than the DfuSe file's elements hold");
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size()));
    Emit(bytes.first(n));
    left_ -= n;
    bytes = bytes.subspan(n);
    Advance();
  }
}

void TDfuFileWriter::Finish() {
  if (left_ != 0 || target_ < targets_.size()) throw std::logic_error("fewer bytes than the DfuSe file's elements hold");
  std::vector<BYTE> bytes;
  wire::Put(bytes, SuffixOf(vid_, pid_, bcd_));
  // The suffix's last four bytes are its CRC field, which lies outside what the CRC covers.
  const std::span<const BYTE> covered(bytes.data(), bytes.size() - sizeof(wire::Le32));
  crc_ = UpdateCRC(crc_, covered);
  wire::Le32 crc;
  crc.set(crc_);
  std::memcpy(bytes.data() + covered.size(), crc.b, sizeof crc);
  sink_(bytes);
}

}  // namespace oskadi::dfuse
