#include "dfuse/file/file_format.h"

#include <algorithm>
#include <cstdint>
#include <numeric>

#include "dfuse/file/crc.h"
#include "dfuse/result_codes.h"

namespace oskadi::dfuse {

namespace {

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

DWORD DecodeTarget(wire::Reader& r, Image& image) {
  wire::TargetPrefix t;
  if (!r.Take(t) || !SameChars(t.szSignature, wire::kTargetSignature)) return STDFUFILES_BADFORMAT;
  const DWORD nb = t.dwNbElements.get();
  // Each element needs at least its header: a count the bytes cannot hold is
  // refused before anything is reserved for it.
  if (nb > r.Left() / sizeof(wire::ElementHeader)) return STDFUFILES_BADFORMAT;
  image.alternate = t.bAlternateSetting;
  image.name = TargetName(t);
  image.elements.reserve(nb);
  std::uint64_t target_size = 0;
  for (DWORD i = 0; i < nb; ++i) {
    wire::ElementHeader h;
    std::span<const BYTE> data;
    if (!r.Take(h) || !r.Take(h.dwElementSize.get(), data)) return STDFUFILES_BADFORMAT;
    image.elements.push_back({h.dwElementAddress.get(), std::vector<BYTE>(data.begin(), data.end())});
    target_size += sizeof(wire::ElementHeader) + data.size();
  }
  if (target_size != t.dwTargetSize.get()) return STDFUFILES_BADFORMAT;
  return CheckRangesOf(image.elements).Ok() ? STDFUFILES_NOERROR : STDFUFILES_BADADDRESSRANGE;
}

}  // namespace

DWORD DecodeDfuFile(std::span<const BYTE> bytes, DfuFileContents& out) {
  // Suffix first: only a file whose suffix and CRC hold is parsed further.
  wire::Suffix s;
  if (!wire::ReadSuffix(bytes, s)) return STDFUFILES_BADSUFFIX;
  if (calculateCRC(bytes) != s.dwCRC.get()) return STDFUFILES_BADSUFFIX;

  const auto body = bytes.first(bytes.size() - sizeof s);
  wire::Reader r(body);
  wire::Prefix p;
  if (!r.Take(p) || !SameChars(p.szSignature, wire::kPrefixSignature) || p.bVersion != wire::kPrefixVersion)
    return STDFUFILES_BADFORMAT;
  // Writers disagree on whether the image size counts the suffix; both are
  // accepted, anything else is not this file's size.
  const DWORD image_size = p.DFUImageSize.get();
  if (image_size != body.size() && image_size != bytes.size()) return STDFUFILES_BADFORMAT;

  DfuFileContents contents;
  contents.vid = s.idVendor.get();
  contents.pid = s.idProduct.get();
  contents.bcd = s.bcdDevice.get();
  contents.images.resize(p.bTargets);
  for (auto& image : contents.images) {
    image.origin = ImageOrigin::kData;
    if (const DWORD rc = DecodeTarget(r, image); rc != STDFUFILES_NOERROR) return rc;
  }
  if (r.Left() != 0) return STDFUFILES_BADFORMAT;  // bytes no target accounts for
  out = std::move(contents);
  return STDFUFILES_NOERROR;
}

DWORD EncodeTarget(const Image& image, std::vector<BYTE>& out) {
  if (!CheckRangesOf(image.elements).Ok()) return STDFUFILES_BADADDRESSRANGE;
  std::uint64_t target_size = 0;
  for (const auto& e : image.elements) target_size += sizeof(wire::ElementHeader) + e.Size();
  if (target_size > 0xFFFFFFFF || image.elements.size() > 0xFFFFFFFF) return STDFUFILES_BADFORMAT;

  wire::TargetPrefix t{};
  std::memcpy(t.szSignature, wire::kTargetSignature, sizeof t.szSignature);
  t.bAlternateSetting = image.alternate;
  t.bTargetNamed.set(image.name.empty() ? 0 : 1);
  std::memcpy(t.szTargetName, image.name.data(), std::min(image.name.size(), sizeof t.szTargetName));
  t.dwTargetSize.set(static_cast<DWORD>(target_size));
  t.dwNbElements.set(static_cast<DWORD>(image.elements.size()));

  std::vector<BYTE> bytes;
  bytes.reserve(sizeof t + static_cast<std::size_t>(target_size));
  wire::Put(bytes, t);
  for (const auto& e : image.elements) {
    wire::ElementHeader h;
    h.dwElementAddress.set(e.address);
    h.dwElementSize.set(static_cast<DWORD>(e.Size()));
    wire::Put(bytes, h);
    bytes.insert(bytes.end(), e.data.begin(), e.data.end());
    if (e.Size() > e.data.size()) bytes.insert(bytes.end(), e.Size() - e.data.size(), 0);  // not read yet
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
  wire::Prefix p;
  std::memcpy(p.szSignature, wire::kPrefixSignature, sizeof p.szSignature);
  p.bVersion = wire::kPrefixVersion;
  p.DFUImageSize.set(static_cast<DWORD>(body_size));
  p.bTargets = static_cast<BYTE>(targets.size());
  wire::Put(bytes, p);
  for (const auto& t : targets) bytes.insert(bytes.end(), t.begin(), t.end());

  wire::Suffix s;
  s.bcdDevice.set(bcd);
  s.idProduct.set(pid);
  s.idVendor.set(vid);
  s.bcdDFU.set(wire::kBcdDfuSe);
  std::memcpy(s.ucDfuSignature, wire::kSuffixSignature, sizeof s.ucDfuSignature);
  s.bLength = wire::kSuffixLength;
  s.dwCRC.set(0);
  wire::Put(bytes, s);
  // The CRC covers everything before its own four bytes.
  wire::Le32 crc;
  crc.set(calculateCRC(bytes));
  std::memcpy(bytes.data() + bytes.size() - sizeof crc, crc.b, sizeof crc);
  out = std::move(bytes);
  return STDFUFILES_NOERROR;
}

}  // namespace oskadi::dfuse
