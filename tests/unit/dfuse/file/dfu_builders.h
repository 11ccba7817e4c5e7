/*
 * Helpers that build DfuSe file bytes for tests, either from hex text or by encoding Image lists
 * through the production encoders. They also patch little-endian fields and move bytes to and from
 * disk. A test that edits a built file calls FixCrc afterwards, so the reader meets the damaged
 * field rather than a CRC failure.
 */
#pragma once
// Small helpers to make DfuSe file bytes for tests.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dfuse/file/file_check.h"
#include "dfuse/file/file_format.h"
#include "dfuse/result_codes.h"

namespace oskadi::dfuse::test {

using Bytes = std::vector<BYTE>;

// Any character that is not a hex digit is skipped, and a trailing unpaired digit is dropped: "0A
// b1 c" gives 0x0A, 0xB1.
inline Bytes Hex(const std::string& text) {
  Bytes out;
  std::string digits;
  for (char c : text)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}

// Values wrap at 256, so Fill(3, 0xFE) gives FE FF 00.
inline Bytes Fill(std::size_t n, BYTE first) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<BYTE>(first + i);
  return b;
}

// Each image becomes one encoded target in order, and any result other than STDFUFILES_NOERROR
// throws, so a test never sees half-built bytes.
inline Bytes BuildFile(const std::vector<Image>& images, WORD vid = 0x0483, WORD pid = 0xDF11, WORD bcd = 0x2200) {
  std::vector<Bytes> targets;
  for (const auto& image : images) {
    targets.emplace_back();
    if (EncodeTarget(image, targets.back()) != STDFUFILES_NOERROR) throw std::runtime_error("EncodeTarget");
  }
  Bytes out;
  if (EncodeDfuFile(vid, pid, bcd, targets, out) != STDFUFILES_NOERROR) throw std::runtime_error("EncodeDfuFile");
  return out;
}

// Both use at(), so an offset within 4 bytes of the end throws std::out_of_range; 0x11223344 is
// stored as 44 33 22 11.
inline void PutLe32(Bytes& b, std::size_t at, DWORD v) {
  for (int i = 0; i < 4; ++i) b.at(at + i) = static_cast<BYTE>(v >> (8 * i));
}
inline DWORD GetLe32(const Bytes& b, std::size_t at) {
  return DWORD{b.at(at)} | DWORD{b.at(at + 1)} << 8 | DWORD{b.at(at + 2)} << 16 | DWORD{b.at(at + 3)} << 24;
}

// Recomputes the suffix CRC, so a damaged field is what the reader meets.
inline void FixCrc(Bytes& b) {
  // Buffers shorter than 4 bytes are left as they are.
  if (b.size() >= 4) PutLe32(b, b.size() - 4, calculateCRC(b));
}

// The file is truncated, so a shorter buffer fully replaces earlier content.
inline void WriteFile(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}
inline Bytes ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

}  // namespace oskadi::dfuse::test
