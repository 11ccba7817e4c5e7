#pragma once
// The part of an ELF file a flasher needs: its program header table, read
// from the bytes of a file of either class (32 or 64 bits) and either byte
// order, every entry checked to lie within the file. Knows nothing of what a
// segment means for a device.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "dfuse/types.h"

namespace oskadi::dfuse::elf {

constexpr std::uint32_t kPtLoad = 1;

// One entry of the table, widened to 64 bits whatever the file's class.
struct ProgramHeader {
  std::uint32_t p_type;
  std::uint64_t p_offset, p_vaddr, p_paddr, p_filesz, p_memsz;
};

// The program headers in table order. False with the reason for bytes that
// are no ELF file, an unknown class, byte order or version, a header or table
// cut off by the end of the file, entries too small for their fields, or an
// extended count (PN_XNUM) with no section header 0 to hold it. The table's
// entries are not checked against each other, nor their segments against the
// file: that is the caller's business.
bool ReadProgramHeaders(std::span<const BYTE> bytes, std::vector<ProgramHeader>& headers, std::string& error);

}  // namespace oskadi::dfuse::elf
