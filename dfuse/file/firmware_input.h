#pragma once
// Firmware that does not come as a DfuSe file: Intel HEX, ELF and raw
// binaries, read in memory into the image a DfuSe file's target gives
// (alternate setting 0), and the look at a file's bytes that tells which
// kind it is. Knows nothing of USB.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dfuse/image.h"
#include "dfuse/types.h"

namespace oskadi::dfuse {

enum class InputFormat {
  kPlainDfuse,  // prefix, suffix and CRC all right
  kIntelHex,
  kElf,
  kOther,  // none of these: an encrypted file, a raw binary or a damaged file
};

const char* InputFormatName(InputFormat format);

// What a file's first bytes say it is (kInputHeadSize of them, fewer for a
// shorter file). kPlainDfuse here means only that it starts as a DfuSe file:
// its check, over the whole file, decides.
inline constexpr std::size_t kInputHeadSize = 1024;
InputFormat InputFormatOfHead(std::span<const BYTE> head);

// By content alone. A file that starts as a DfuSe file but fails its check
// is kOther: it may be an encrypted file that happens to start so. Throws
// platform::FileError when the file cannot be read.
InputFormat DetectInputFormat(const std::filesystem::path& file);

// Of a file that starts as a DfuSe file, what its check finds wrong
// (ParseDFU_File's code). DFU_FILE_NOERROR for a valid file, for one that
// does not start so, and where the check finds no DfuSe file at all or cannot
// read it. Asked only when a file did not decrypt either: a damaged plain file
// is then the likelier story.
DWORD PlainDfuseFault(const std::filesystem::path& file);

// The DFU suffix a file ends in, as dfu-suffix adds one to a raw binary: the
// signature "UFD", a length of at least 16 bytes that the file holds, and a CRC
// that matches the file. Flashed as a raw binary, it would land in the device as
// firmware. Throws platform::FileError when the file cannot be read.
struct TrailingSuffix {
  WORD idVendor = 0;
  WORD idProduct = 0;
  WORD bcdDFU = 0;
  BYTE bLength = 0;
};
std::optional<TrailingSuffix> TrailingDfuSuffix(const std::filesystem::path& file);

// Intel HEX: data, end-of-file, extended segment and extended linear address
// records; start address records are read and ignored. Records may come in
// any order; touching records become one element. False with the reason
// ("line 12: checksum error ...") for a malformed line, overlapping records,
// data past 4 GiB or a missing end-of-file record.
bool ReadIntelHex(std::span<const BYTE> text, Image& image, std::string& error);

// ELF, 32- or 64-bit, either byte order: each PT_LOAD segment's file bytes
// (p_filesz of them; the rest of p_memsz is RAM) at its physical address,
// where it is loaded into flash, not where it runs. False with the reason
// for a malformed header or program header table, segments that overlap,
// run past the file or past 4 GiB, or that share file bytes.
bool ReadElf(std::span<const BYTE> bytes, Image& image, std::string& error);

// The largest input files read: a raw binary fills at most the 32-bit
// address space; a text or ELF file holds its bytes at more than one byte
// each, and past this it cannot describe a memory that such an address reaches.
inline constexpr std::uint64_t kMaxRawFileSize = 0xFFFFFFFF;
inline constexpr std::uint64_t kMaxInputFileSize = std::uint64_t{1} << 34;

// Whether a raw binary of `size` bytes can be placed at `address`: it holds
// a byte and ends within 4 GiB. False with the reason, as ReadFirmwareInput
// gives it.
bool CheckRawInput(DWORD address, std::uint64_t size, std::string& error);

// Reads FILE as FORMAT (kIntelHex or kElf), or as a raw binary placed at
// *raw_address when one is given. An input without a byte to flash is refused
// too. The image's name is the file's. Throws platform::FileError when the file
// cannot be read.
bool ReadFirmwareInput(const std::filesystem::path& file, InputFormat format, std::optional<DWORD> raw_address,
                       Image& image, std::string& error);
// The same over the file's bytes already read, the image named `name`.
bool ReadFirmwareInput(std::vector<BYTE> bytes, const std::string& name, InputFormat format,
                       std::optional<DWORD> raw_address, Image& image, std::string& error);

}  // namespace oskadi::dfuse
