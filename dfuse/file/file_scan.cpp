/*
 * Decodes a DfuSe file's structure from its bytes as they arrive, in pieces of any size. Add hands
 * every byte to the file check, then drives a state machine in want_: prefix, target prefix,
 * element header, element data, and finally done or broken. Fixed-size records are gathered in
 * record_ across calls and passed to Record, which fills targets_ and picks the next state.
 * Structure judges the result only after every byte was added.
 */
#include "dfuse/file/file_scan.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "dfuse/result_codes.h"
#include "platform/read_file.h"

namespace oskadi::dfuse {

namespace {

// The record wanted next: the file prefix, a target prefix, or otherwise an element header.
std::size_t RecordSize(bool prefix, bool target) {
  return prefix ? sizeof(wire::Prefix) : target ? sizeof(wire::TargetPrefix) : sizeof(wire::ElementHeader);
}

}  // namespace

void TDfuFileScan::Add(std::span<const BYTE> bytes) {
  check_.Add(bytes);
  while (!bytes.empty()) {
    switch (want_) {
      case Want::kDone:
      case Want::kBroken:
        // Past the last target, or after a bad signature, bytes only move pos_, so Structure sees
        // them as left over.
        pos_ += bytes.size();  // the suffix, or bytes no target accounts for
        return;
      case Want::kData: {
        // Bounded by the element's remaining data, so one piece can end one element and begin the
        // next header.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(data_left_, bytes.size()));
        data_left_ -= n;
        pos_ += n;
        bytes = bytes.subspan(n);
        if (data_left_ == 0) want_ = Want::kElement;
        // record_used_ is 0 here, which tells Record that an element's data ended rather than that
        // a header arrived.
        if (want_ == Want::kElement) Record();  // an element may end its target
        break;
      }
      default: {
        const std::size_t size = RecordSize(want_ == Want::kPrefix, want_ == Want::kTarget);
        // Takes only what the record still lacks; the loop hands the rest of the piece to the next
        // state.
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

// Called with a whole record in record_, or (want_ kElement, record_used_ 0)
// when an element's data has ended, to see whether its target is complete.
void TDfuFileScan::Record() {
  const auto next_target = [this] {
    // With bTargets 0, the prefix leads straight to kDone.
    want_ = targets_.size() < prefix_.bTargets ? Want::kTarget : Want::kDone;
  };
  const auto target_done = [&] {
    Target& t = targets_.back();
    t.complete = true;
    // The offset just past the target's last element; Structure compares the last target's end
    // with the body length.
    t.end = pos_;
    next_target();
  };
  switch (want_) {
    case Want::kPrefix:
      std::memcpy(&prefix_, record_, sizeof prefix_);
      prefix_read_ = true;
      // The walk stops here; Structure then reports the same prefix as STDFUFILES_BADFORMAT.
      if (std::memcmp(prefix_.szSignature, wire::kPrefixSignature, sizeof prefix_.szSignature) != 0 ||
          prefix_.bVersion != wire::kPrefixVersion) {
        want_ = Want::kBroken;
        break;
      }
      next_target();
      break;
    case Want::kTarget: {
      wire::TargetPrefix t;
      std::memcpy(&t, record_, sizeof t);
      if (std::memcmp(t.szSignature, wire::kTargetSignature, sizeof t.szSignature) != 0) {
        want_ = Want::kBroken;
        break;
      }
      Target target;
      target.alternate = t.bAlternateSetting;
      if (t.bTargetNamed.get() != 0) {
        // The name runs to its first zero, or fills the whole field when it has none.
        const char* end = static_cast<const char*>(std::memchr(t.szTargetName, 0, sizeof t.szTargetName));
        const char* begin = t.szTargetName;
        target.name.assign(begin, end ? end : begin + sizeof t.szTargetName);
      }
      target.declaredSize = t.dwTargetSize.get();
      target.nbElements = t.dwNbElements.get();
      targets_.push_back(std::move(target));
      want_ = Want::kElement;
      // A target with no elements is complete as soon as its prefix is read.
      if (targets_.back().nbElements == 0) target_done();
      break;
    }
    case Want::kElement: {
      Target& t = targets_.back();
      if (record_used_ == 0) {  // the data of the last element ended
        if (t.elements.size() == t.nbElements) target_done();
        break;
      }
      wire::ElementHeader h;
      std::memcpy(&h, record_, sizeof h);
      t.elements.push_back({h.dwElementAddress.get(), h.dwElementSize.get()});
      t.bytes += h.dwElementSize.get();
      data_left_ = h.dwElementSize.get();
      want_ = Want::kData;
      // An empty element has no data phase, so it may finish its target at once.
      if (data_left_ == 0) {
        want_ = Want::kElement;
        if (t.elements.size() == t.nbElements) target_done();
      }
      break;
    }
    default: break;
  }
  // Cleared after every call, so the next record starts at record_[0] and the end-of-data call is
  // recognised.
  record_used_ = 0;
}

DWORD TDfuFileScan::Structure() const {
  // The order DecodeDfuFile decides in: suffix and CRC, prefix, each target
  // in turn, then what is left over.
  if (!check_.SuffixOk() || !check_.CrcOk()) return STDFUFILES_BADSUFFIX;
  const std::uint64_t body = check_.Size() - sizeof(wire::Suffix);
  if (!prefix_read_ || body < sizeof(wire::Prefix)) return STDFUFILES_BADFORMAT;
  if (std::memcmp(prefix_.szSignature, wire::kPrefixSignature, sizeof prefix_.szSignature) != 0 ||
      prefix_.bVersion != wire::kPrefixVersion)
    return STDFUFILES_BADFORMAT;
  const DWORD image_size = prefix_.DFUImageSize.get();
  // The image size may count the file with or without its suffix.
  if (image_size != body && image_size != check_.Size()) return STDFUFILES_BADFORMAT;
  for (const Target& t : targets_) {
    if (!t.complete || t.end > body) return STDFUFILES_BADFORMAT;
    // For example, elements of 100 and 20 bytes need a declared size of 120 plus two element
    // headers.
    if (t.bytes + std::uint64_t{sizeof(wire::ElementHeader)} * t.elements.size() != t.declaredSize)
      return STDFUFILES_BADFORMAT;
    if (!CheckRanges(t.elements).Ok()) return STDFUFILES_BADADDRESSRANGE;
  }
  // Fewer targets than bTargets means the file ended before they were all read.
  if (targets_.size() != prefix_.bTargets) return STDFUFILES_BADFORMAT;
  const std::uint64_t end = targets_.empty() ? sizeof(wire::Prefix) : targets_.back().end;
  return end == body ? STDFUFILES_NOERROR : STDFUFILES_BADFORMAT;
}

DWORD ScanDfuFile(const std::filesystem::path& path, TDfuFileScan& scan) {
  try {
    platform::ReadFileInPieces(path, [&](std::span<const BYTE> piece) { scan.Add(piece); });
  } catch (const std::exception&) {
    return STDFUFILES_UNABLETOOPENFILE;
  }
  return STDFUFILES_NOERROR;
}

}  // namespace oskadi::dfuse
