#include "dfuse/file/elf_file.h"

#include "dfuse/address_range.h"

namespace oskadi::dfuse::elf {

namespace {

// e_ident, the same in both classes.
constexpr std::size_t kIdentSize = 16;
constexpr std::size_t kEiClass = 4, kEiData = 5, kEiVersion = 6;
constexpr BYTE kClass32 = 1, kClass64 = 2;
constexpr BYTE kDataLittle = 1, kDataBig = 2;
constexpr BYTE kVersionCurrent = 1;
constexpr std::uint64_t kPnXnum = 0xFFFF;

// Where a field sits in its record, and how many bytes it takes.
struct Field {
  std::size_t at, width;
};

// The records of one class as offsets, not as structs: the file's byte order
// need not be the host's, and a record need not be aligned in the buffer.
struct Layout {
  const char* name;
  std::size_t ehdr_size;
  Field e_phoff, e_shoff, e_phentsize, e_phnum, e_shentsize;
  std::size_t phdr_size;
  Field p_type, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz;
  std::size_t shdr_size;
  Field sh_info;
};

constexpr Layout kElf32{
    "ELF32",  52, {28, 4}, {32, 4}, {42, 2}, {44, 2}, {46, 2},
    32,       {0, 4},  {4, 4},  {8, 4},  {12, 4}, {16, 4}, {20, 4},
    40,       {28, 4},
};
constexpr Layout kElf64{
    "ELF64",  64, {32, 8}, {40, 8}, {54, 2}, {56, 2}, {58, 2},
    56,       {0, 4},  {8, 8},  {16, 8}, {24, 8}, {32, 8}, {40, 8},
    64,       {44, 4},
};

constexpr bool Within(Field f, std::size_t size) { return f.at + f.width <= size; }
constexpr bool Fits(const Layout& l) {
  return Within(l.e_phoff, l.ehdr_size) && Within(l.e_shoff, l.ehdr_size) && Within(l.e_phentsize, l.ehdr_size) &&
         Within(l.e_phnum, l.ehdr_size) && Within(l.e_shentsize, l.ehdr_size) && Within(l.p_type, l.phdr_size) &&
         Within(l.p_offset, l.phdr_size) && Within(l.p_vaddr, l.phdr_size) && Within(l.p_paddr, l.phdr_size) &&
         Within(l.p_filesz, l.phdr_size) && Within(l.p_memsz, l.phdr_size) && Within(l.sh_info, l.shdr_size);
}
static_assert(Fits(kElf32) && Fits(kElf64));

// A record whose whole size has been checked to lie within the file.
struct Record {
  std::span<const BYTE> bytes;
  bool big_endian;
  std::uint64_t operator[](Field f) const {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < f.width; ++i) {
      const std::size_t at = big_endian ? f.at + i : f.at + f.width - 1 - i;
      v = v << 8 | bytes[at];
    }
    return v;
  }
};

// Whether SIZE bytes at OFFSET lie within a file of FILE_SIZE bytes, with
// no sum that could wrap.
bool InFile(std::uint64_t offset, std::uint64_t size, std::size_t file_size) {
  return offset <= file_size && size <= file_size - offset;
}

}  // namespace

bool ReadProgramHeaders(std::span<const BYTE> bytes, std::vector<ProgramHeader>& headers, std::string& error) {
  static constexpr BYTE kMagic[4] = {0x7F, 'E', 'L', 'F'};
  for (std::size_t i = 0; i < sizeof kMagic && i < bytes.size(); ++i)
    if (bytes[i] != kMagic[i]) {
      error = "not an ELF file (it does not start with 0x7F 'E' 'L' 'F')";
      return false;
    }
  if (bytes.size() < kIdentSize) {
    error = "ELF header cut short (" + std::to_string(bytes.size()) + " bytes)";
    return false;
  }
  if (bytes[kEiClass] != kClass32 && bytes[kEiClass] != kClass64) {
    error = "ELF class " + std::to_string(bytes[kEiClass]) + " is neither 32- nor 64-bit";
    return false;
  }
  if (bytes[kEiData] != kDataLittle && bytes[kEiData] != kDataBig) {
    error = "ELF byte order " + std::to_string(bytes[kEiData]) + " is neither little- nor big-endian";
    return false;
  }
  if (bytes[kEiVersion] != kVersionCurrent) {
    error = "ELF version " + std::to_string(bytes[kEiVersion]) + " is unknown (the only one is 1)";
    return false;
  }
  const Layout& l = bytes[kEiClass] == kClass64 ? kElf64 : kElf32;
  const bool big = bytes[kEiData] == kDataBig;
  if (bytes.size() < l.ehdr_size) {
    error = "ELF header cut short (" + std::to_string(bytes.size()) + " bytes of the " +
            std::to_string(l.ehdr_size) + " of an " + l.name + " header)";
    return false;
  }
  const Record ehdr{bytes.first(l.ehdr_size), big};
  const std::uint64_t phoff = ehdr[l.e_phoff], phentsize = ehdr[l.e_phentsize];
  std::uint64_t count = ehdr[l.e_phnum];
  if (count == kPnXnum) {
    // Too many for the header's 16 bits: section header 0 holds the count.
    const std::uint64_t shoff = ehdr[l.e_shoff], shentsize = ehdr[l.e_shentsize];
    if (shoff == 0) {
      error = "the program header count is to be in section header 0, but the file has no section headers";
      return false;
    }
    if (shentsize < l.shdr_size) {
      error = "section header entries of " + std::to_string(shentsize) + " bytes, fewer than the " +
              std::to_string(l.shdr_size) + " of an " + l.name + " section header";
      return false;
    }
    if (!InFile(shoff, l.shdr_size, bytes.size())) {
      error = "section header 0 at file offset " + HexAddress(shoff) +
              ", which holds the program header count, runs past the end of the file (cut short?)";
      return false;
    }
    count = Record{bytes.subspan(static_cast<std::size_t>(shoff), l.shdr_size), big}[l.sh_info];
  }
  if (count == 0) {
    headers.clear();
    return true;
  }
  if (phentsize < l.phdr_size) {
    error = "program header entries of " + std::to_string(phentsize) + " bytes, fewer than the " +
            std::to_string(l.phdr_size) + " of an " + l.name + " program header";
    return false;
  }
  // count < 2^32 and phentsize < 2^16: the product does not wrap. A table the
  // file cuts off is refused whole rather than read in part.
  if (!InFile(phoff, count * phentsize, bytes.size())) {
    error = "the program headers at file offset " + HexAddress(phoff) + " run past the end of the file (cut short?)";
    return false;
  }
  // The table lies within the file, so its entries number no more than the
  // file has bytes to hold them.
  std::vector<ProgramHeader> read;
  read.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    const Record ph{bytes.subspan(static_cast<std::size_t>(phoff + i * phentsize), l.phdr_size), big};
    read.push_back({static_cast<std::uint32_t>(ph[l.p_type]), ph[l.p_offset], ph[l.p_vaddr], ph[l.p_paddr],
                    ph[l.p_filesz], ph[l.p_memsz]});
  }
  headers = std::move(read);
  return true;
}

}  // namespace oskadi::dfuse::elf
