#pragma once
// Intel HEX and ELF files made from bytes, for the tests of the readers and
// of the tool: small, and exactly the shape a case needs.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace oskadi::test {

using FwBytes = std::vector<std::uint8_t>;

// One Intel HEX record, its checksum computed.
inline std::string HexRecord(std::uint8_t type, std::uint16_t offset, const FwBytes& data) {
  FwBytes r{static_cast<std::uint8_t>(data.size()), static_cast<std::uint8_t>(offset >> 8),
            static_cast<std::uint8_t>(offset), type};
  r.insert(r.end(), data.begin(), data.end());
  std::uint8_t sum = 0;
  for (auto b : r) sum = static_cast<std::uint8_t>(sum + b);
  r.push_back(static_cast<std::uint8_t>(0x100 - sum));
  std::string line = ":";
  char two[3];
  for (auto b : r) {
    std::snprintf(two, sizeof two, "%02X", b);
    line += two;
  }
  return line + "\n";
}

struct FwElement {
  std::uint32_t address;
  FwBytes data;
};

// Elements as data records of up to 32 bytes, with an extended linear
// address record wherever the upper 16 bits change, then end-of-file.
inline std::string IntelHex(const std::vector<FwElement>& elements) {
  std::string text;
  long upper = -1;
  for (const auto& e : elements)
    for (std::size_t at = 0; at < e.data.size();) {
      const std::uint32_t address = e.address + static_cast<std::uint32_t>(at);
      if (static_cast<long>(address >> 16) != upper) {
        upper = address >> 16;
        text += HexRecord(4, 0, {static_cast<std::uint8_t>(upper >> 8), static_cast<std::uint8_t>(upper)});
      }
      // A record stays within its 64 KiB page.
      const std::size_t n = std::min<std::size_t>({32, e.data.size() - at, 0x10000 - (address & 0xFFFF)});
      text += HexRecord(0, static_cast<std::uint16_t>(address),
                        FwBytes(e.data.begin() + static_cast<long>(at), e.data.begin() + static_cast<long>(at + n)));
      at += n;
    }
  return text + HexRecord(1, 0, {});
}

struct ElfSegment {
  std::uint32_t type = 1;  // PT_LOAD
  std::uint64_t vaddr = 0, paddr = 0;
  FwBytes data;             // the file bytes (p_filesz of them)
  std::uint64_t memsz = 0;  // 0: as long as data
};

// An ELF executable with these program headers and no sections; the
// segments' bytes follow the headers in order.
inline FwBytes Elf(bool is64, const std::vector<ElfSegment>& segments, bool big_endian = false) {
  FwBytes out;
  const auto put = [&out, big_endian](std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * (big_endian ? n - 1 - i : i))));
  };
  const int word = is64 ? 8 : 4;
  const std::size_t ehsize = is64 ? 64 : 52, phentsize = is64 ? 56 : 32;
  out = {0x7F, 'E', 'L', 'F', static_cast<std::uint8_t>(is64 ? 2 : 1), static_cast<std::uint8_t>(big_endian ? 2 : 1),
         1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  put(2, 2);                     // ET_EXEC
  put(is64 ? 183 : 40, 2);       // AArch64, ARM
  put(1, 4);                     // EV_CURRENT
  put(segments.empty() ? 0 : segments[0].vaddr, word);  // entry
  put(ehsize, word);             // phoff
  put(0, word);                  // shoff
  put(0, 4);                     // flags
  put(ehsize, 2);
  put(phentsize, 2);
  put(segments.size(), 2);
  put(is64 ? 64 : 40, 2);        // shentsize
  put(0, 2);                     // shnum
  put(0, 2);                     // shstrndx
  std::uint64_t offset = ehsize + phentsize * segments.size();
  for (const auto& s : segments) {
    const std::uint64_t memsz = s.memsz ? s.memsz : s.data.size();
    put(s.type, 4);
    if (is64) put(5, 4);  // flags come second in ELF64
    put(offset, word);
    put(s.vaddr, word);
    put(s.paddr, word);
    put(s.data.size(), word);
    put(memsz, word);
    if (!is64) put(5, 4);
    put(4, word);  // align
    offset += s.data.size();
  }
  for (const auto& s : segments) out.insert(out.end(), s.data.begin(), s.data.end());
  return out;
}

}  // namespace oskadi::test
