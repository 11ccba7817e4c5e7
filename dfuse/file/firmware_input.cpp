/*
 * Turns firmware given as Intel HEX text, an ELF file or a raw binary into an Image with one
 * target at alternate 0, and looks at a file's first bytes to tell which of these it is. HEX data
 * records and ELF load segments first become DataRuns that point into a byte pool; BuildImage then
 * sorts them by address, refuses overlaps and joins touching runs into elements. DetectInputFormat
 * and PlainDfuseFault confirm a head that starts like a DfuSe file with ParseDFU_File over the
 * whole file, and TrailingDfuSuffix reads the file once for its CRC and its last bytes.
 * ReadFirmwareInput chooses the reader, drops empty elements and refuses a result with no bytes
 * left.
 */
#include "dfuse/file/firmware_input.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "dfuse/address_range.h"
#include "dfuse/file/elf_file.h"
#include "dfuse/file/crc.h"
#include "dfuse/file/file_check.h"
#include "dfuse/file/wire.h"
#include "dfuse/result_codes.h"
#include "platform/file_error.h"
#include "platform/read_file.h"

namespace oskadi::dfuse {

namespace {

// The end of the 32-bit address space: data may end exactly here, so address + size == k4GiB is
// accepted and only larger sums are refused.
constexpr std::uint64_t k4GiB = std::uint64_t{1} << 32;

// A stretch of firmware bytes at an address, from one record or segment:
// the bytes sit in a shared pool (the file's own, for ELF); origin names
// where they came from.
struct DataRun {
  // Kept 64-bit so that address + size cannot wrap before it is checked against k4GiB.
  std::uint64_t address;
  std::size_t offset, size;
  // A HEX line number or an ELF program header index, turned into text by BuildImage's name
  // callback for error messages.
  std::size_t origin;
};

// Sorts the runs, refuses overlaps and joins touching runs into elements.
template <class NameOrigin>
bool BuildImage(std::vector<DataRun> runs, std::span<const BYTE> pool, NameOrigin name, Image& out,
                std::string& error) {
  // Stable, so runs at the same address keep their input order. Once sorted, a run overlaps an
  // earlier one only if it starts before the previous run's end, so only `last` needs checking.
  std::stable_sort(runs.begin(), runs.end(), [](const DataRun& a, const DataRun& b) { return a.address < b.address; });
  Image image;
  const DataRun* last = nullptr;
  for (const DataRun& r : runs) {
    // Skipping empty runs keeps them from becoming `last` and from opening empty elements.
    if (r.size == 0) continue;
    if (last && r.address < last->address + last->size) {
      const DataRun& first = r.origin < last->origin ? r : *last;
      const DataRun& second = r.origin < last->origin ? *last : r;
      error = name(second.origin) + ": overlaps " + name(first.origin) + " at " +
              HexAddress(std::max(r.address, last->address));
      return false;
    }
    const bool joins = last && r.address == last->address + last->size;
    // The cast does not lose bits: both readers refuse any run that would start at or past 4 GiB.
    if (!joins) image.elements.push_back({static_cast<DWORD>(r.address), {}});
    auto& data = image.elements.back().data;
    data.insert(data.end(), pool.begin() + static_cast<std::ptrdiff_t>(r.offset),
                pool.begin() + static_cast<std::ptrdiff_t>(r.offset + r.size));
    // Points into `runs`, which is not changed during the loop.
    last = &r;
  }
  out = std::move(image);
  return true;
}

// Accepts both letter cases; -1 marks anything else.
int HexDigit(BYTE c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Line(std::size_t n) { return "line " + std::to_string(n); }

// Editors on Windows start a UTF-8 text with a byte-order mark; it is no part of the records.
std::size_t ByteOrderMark(std::span<const BYTE> text) {
  return text.size() >= 3 && text[0] == 0xEF && text[1] == 0xBB && text[2] == 0xBF ? 3 : 0;
}

// A newline is not blank here because it ends the line; counting '\r' as blank lets CRLF text
// pass.
bool Blank(BYTE c) { return c == ' ' || c == '\t' || c == '\r'; }

// Only the first non-blank line is checked: a ':' followed by at least ten hex digits and then
// only blanks. A record cut off by the end of the head still passes.
bool LooksLikeIntelHex(std::span<const BYTE> head) {
  // Blank lines before the first record are no reason to take the file for another.
  std::size_t at = ByteOrderMark(head);
  while (at < head.size() && (head[at] == '\n' || Blank(head[at]))) ++at;
  if (at == head.size() || head[at] != ':') return false;
  std::size_t digits = 0;
  std::size_t i = at + 1;
  for (; i < head.size() && head[i] != '\n' && !Blank(head[i]); ++i, ++digits)
    if (HexDigit(head[i]) < 0) return false;
  // What the reader skips too: blanks at the line's end.
  for (; i < head.size() && head[i] != '\n'; ++i)
    if (!Blank(head[i])) return false;
  return digits >= 10;  // byte count, address, type and checksum at least
}

bool LooksLikeElf(std::span<const BYTE> head) {
  return head.size() >= 4 && head[0] == 0x7F && head[1] == 'E' && head[2] == 'L' && head[3] == 'F';
}

// Reads up to n bytes, fewer if the file is shorter or a read returns nothing. The size comes from
// the file when it is opened.
std::vector<BYTE> ReadHead(const std::filesystem::path& file, std::size_t n) {
  platform::RegularFile in(file);
  std::vector<BYTE> head(static_cast<std::size_t>(std::min<std::uint64_t>(n, in.Size())));
  std::size_t got = 0;
  while (got < head.size()) {
    const std::size_t r = in.ReadSome(head.data() + got, head.size() - got);
    if (r == 0) break;
    got += r;
  }
  head.resize(got);
  return head;
}

}  // namespace

// kOther, and any value not listed, falls through to the plain word "file".
const char* InputFormatName(InputFormat format) {
  switch (format) {
    case InputFormat::kPlainDfuse: return "plain DfuSe file";
    case InputFormat::kIntelHex: return "Intel HEX file";
    case InputFormat::kElf: return "ELF file";
    case InputFormat::kOther: break;
  }
  return "file";
}

// The DfuSe prefix is tried first, then the ELF magic, then a HEX first line, so a head matching
// more than one gets the first of these.
InputFormat InputFormatOfHead(std::span<const BYTE> head) {
  if (head.size() >= sizeof wire::kPrefixSignature &&
      std::memcmp(head.data(), wire::kPrefixSignature, sizeof wire::kPrefixSignature) == 0)
    return InputFormat::kPlainDfuse;
  if (LooksLikeElf(head)) return InputFormat::kElf;
  if (LooksLikeIntelHex(head)) return InputFormat::kIntelHex;
  return InputFormat::kOther;
}

// Only a head that looks like DfuSe is parsed in full; any failure of that parse makes it kOther.
// The vid, pid, version and crc outputs are not used.
InputFormat DetectInputFormat(const std::filesystem::path& file) {
  const InputFormat format = InputFormatOfHead(ReadHead(file, kInputHeadSize));
  if (format != InputFormat::kPlainDfuse) return format;
  WORD vid, pid, version;
  DWORD crc;
  return ParseDFU_File(file, vid, pid, version, crc) == DFU_FILE_NOERROR ? InputFormat::kPlainDfuse
                                                                          : InputFormat::kOther;
}

DWORD PlainDfuseFault(const std::filesystem::path& file) {
  const std::vector<BYTE> head = ReadHead(file, sizeof wire::kPrefixSignature);
  if (head.size() < sizeof wire::kPrefixSignature ||
      std::memcmp(head.data(), wire::kPrefixSignature, sizeof wire::kPrefixSignature) != 0)
    return DFU_FILE_NOERROR;
  WORD vid, pid, version;
  DWORD crc;
  const DWORD rc = ParseDFU_File(file, vid, pid, version, crc);
  // The signature and unexpected errors map to DFU_FILE_NOERROR: the check found no DfuSe file or
  // could not read it, so there is no fault to report.
  return rc == DFU_FILE_SIGNATURE_ERROR || rc == DFU_FILE_UNEXPECTED_ERROR ? DFU_FILE_NOERROR : rc;
}

std::optional<TrailingSuffix> TrailingDfuSuffix(const std::filesystem::path& file) {
  // The size is measured before the read and compared with the bytes actually read afterwards.
  const std::uint64_t size = platform::RegularFile(file).Size();
  if (size < sizeof(wire::Suffix)) return std::nullopt;
  // One pass, in pieces: the CRC runs over all but the last four bytes, and
  // the last sixteen are kept.
  const std::uint64_t crc_end = size - 4;
  std::uint64_t at = 0;
  // The CRC starts at all ones and the running value is compared with dwCRC as it is, with no
  // final step.
  DWORD crc = 0xFFFFFFFF;
  std::vector<BYTE> tail;
  platform::ReadFileInPieces(file, [&](std::span<const BYTE> piece) {
    // Only the part of a piece that lies before crc_end counts. Example: size 100 makes crc_end
    // 96, and a piece covering bytes 90..99 adds only its first 6 bytes.
    if (at < crc_end) crc = UpdateCRC(crc, piece.first(static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), crc_end - at))));
    tail.insert(tail.end(), piece.begin(), piece.end());
    // Keeps only the last sizeof(wire::Suffix) bytes seen, so memory stays small however large the
    // file is.
    if (tail.size() > sizeof(wire::Suffix)) tail.erase(tail.begin(), tail.end() - sizeof(wire::Suffix));
    at += piece.size();
  });
  // The file changed under the read: whatever it ends in now is not what was measured.
  if (at != size || tail.size() != sizeof(wire::Suffix)) return std::nullopt;
  wire::Suffix s;
  std::memcpy(&s, tail.data(), sizeof s);
  // bLength must be at least the suffix's own length and no more than the file, and the stored CRC
  // must match the computed one.
  if (std::memcmp(s.ucDfuSignature, wire::kSuffixSignature, sizeof s.ucDfuSignature) != 0 ||
      s.bLength < wire::kSuffixLength || s.bLength > size || s.dwCRC.get() != crc)
    return std::nullopt;
  return TrailingSuffix{s.idVendor.get(), s.idProduct.get(), s.bcdDFU.get(), s.bLength};
}

bool ReadIntelHex(std::span<const BYTE> text, Image& image, std::string& error) {
  std::vector<BYTE> pool;
  std::vector<DataRun> runs;
  std::uint64_t base = 0;  // from the last extended address record
  bool segmented = false;  // addresses wrap within 64 KiB after a segment record
  bool ended = false;
  std::size_t line = 0;
  // The largest record: byte count, two address bytes, type, 255 data bytes and a checksum.
  BYTE record[5 + 255];
  for (std::size_t at = ByteOrderMark(text); at < text.size();) {
    ++line;
    std::size_t end = at;
    while (end < text.size() && text[end] != '\n') ++end;
    std::size_t last = end;
    while (last > at && (text[last - 1] == '\r' || text[last - 1] == ' ' || text[last - 1] == '\t')) --last;
    std::size_t first = at;
    while (first < last && (text[first] == ' ' || text[first] == '\t')) ++first;
    const std::span<const BYTE> l = text.subspan(first, last - first);
    // May step one past the end of the text on the last line, which simply ends the loop.
    at = end + 1;
    if (l.empty()) continue;
    // Only blank lines may follow the end-of-file record.
    if (ended) {
      error = Line(line) + ": text after the end-of-file record";
      return false;
    }
    if (l[0] != ':') {
      error = Line(line) + ": not a record (a record starts with ':')";
      return false;
    }
    const std::size_t digits = l.size() - 1;
    // The digit count must be even and give 5 to 260 bytes, so `record` can never overflow.
    if (digits % 2 != 0 || digits < 10 || digits > 2 * sizeof record) {
      error = Line(line) + ": not a record (" + std::to_string(digits) + " hex digits)";
      return false;
    }
    const std::size_t n = digits / 2;
    for (std::size_t i = 0; i < n; ++i) {
      const int hi = HexDigit(l[1 + 2 * i]), lo = HexDigit(l[2 + 2 * i]);
      if (hi < 0 || lo < 0) {
        // Column 1 is the ':', so pair i starts at column 2 + 2i; the message names the first bad
        // digit of the pair.
        error = Line(line) + ": not a hex digit at column " + std::to_string(2 + 2 * i + (hi < 0 ? 0 : 1));
        return false;
      }
      record[i] = static_cast<BYTE>(hi << 4 | lo);
    }
    const std::size_t count = record[0];
    if (n != 5 + count) {
      error = Line(line) + ": the byte count says " + std::to_string(count) + " data bytes, the record holds " +
              std::to_string(n - 5);
      return false;
    }
    BYTE sum = 0;
    for (std::size_t i = 0; i + 1 < n; ++i) sum = static_cast<BYTE>(sum + record[i]);
    // The checksum makes all of the record's bytes sum to 0 mod 256. Example: ":020000040800F2"
    // sums 02+00+00+04+08+00 = 0x0E, and 0x100 - 0x0E = 0xF2.
    const BYTE expected = static_cast<BYTE>(0x100 - sum);
    if (record[n - 1] != expected) {
      char s[64];
      std::snprintf(s, sizeof s, ": checksum error (0x%.2X, expected 0x%.2X)", record[n - 1], expected);
      error = Line(line) + s;
      return false;
    }
    // The 16-bit load offset, big-endian.
    const unsigned offset = static_cast<unsigned>(record[1]) << 8 | record[2];
    const BYTE type = record[3];
    const BYTE* data = record + 4;
    // Checks the data byte count of the record types that have a fixed size.
    const auto want = [&](std::size_t size, const char* what) {
      if (count == size) return true;
      error = Line(line) + ": " + what + " record with " + std::to_string(count) + " data bytes, not " +
              std::to_string(size);
      return false;
    };
    switch (type) {
      case 0x00: {
        if (count == 0) break;
        // Within a segment the offset wraps at 64 KiB; a record may wrap too.
        const std::size_t first = segmented ? std::min<std::size_t>(count, 0x10000 - offset) : count;
        const std::uint64_t address = base + offset;
        // A segment base is at most 0xFFFF0, so only linear bases can get here; the wrapped second
        // run starts at base and needs no check.
        if (address + first > k4GiB) {
          error = Line(line) + ": data past 4 GiB (" + HexAddress(address) + ")";
          return false;
        }
        // Both parts of a wrapped record share one copy in the pool, one after the other, and both
        // keep the line as their origin.
        runs.push_back({address, pool.size(), first, line});
        if (first < count) runs.push_back({base, pool.size() + first, count - first, line});
        pool.insert(pool.end(), data, data + count);
        break;
      }
      case 0x01:
        if (!want(0, "end-of-file")) return false;
        ended = true;
        break;
      case 0x02:
        if (!want(2, "extended segment address")) return false;
        // The segment base is the value times 16.
        base = (static_cast<std::uint64_t>(data[0]) << 8 | data[1]) << 4;
        segmented = true;
        break;
      case 0x04:
        if (!want(2, "extended linear address")) return false;
        // The linear base is the value shifted into the top 16 bits: 0x0800 gives 0x08000000.
        base = (static_cast<std::uint64_t>(data[0]) << 8 | data[1]) << 16;
        segmented = false;
        break;
      case 0x03:
        if (!want(4, "start segment address")) return false;
        break;  // where the program starts is the device's business
      case 0x05:
        if (!want(4, "start linear address")) return false;
        break;
      default: {
        char s[64];
        std::snprintf(s, sizeof s, ": unknown record type 0x%.2X", type);
        error = Line(line) + s;
        return false;
      }
    }
  }
  if (!ended) {
    // An empty text has no line to name.
    error = (line ? Line(line) + ": " : std::string()) + "the file ends without an end-of-file record (cut short?)";
    return false;
  }
  return BuildImage(std::move(runs), pool, Line, image, error);
}

bool ReadElf(std::span<const BYTE> bytes, Image& image, std::string& error) {
  std::vector<elf::ProgramHeader> headers;
  if (!elf::ReadProgramHeaders(bytes, headers, error)) return false;
  // The runs point into the file's bytes, copied only once they are known not
  // to overlap: segments that all take the same file bytes must not make a
  // small file into a huge image.
  std::vector<DataRun> runs;
  std::uint64_t total = 0;
  const auto name = [](std::size_t i) { return "program header " + std::to_string(i); };
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const elf::ProgramHeader& ph = headers[i];
    // Only what the file holds is flashed; the rest of p_memsz (.bss) is RAM.
    if (ph.p_type != elf::kPtLoad || ph.p_filesz == 0) continue;
    // Written so that nothing can overflow: the offset is checked against the file size first,
    // then the size against what remains.
    if (ph.p_offset > bytes.size() || ph.p_filesz > bytes.size() - ph.p_offset) {
      error = name(i) + ": its " + std::to_string(ph.p_filesz) + " bytes at file offset " + HexAddress(ph.p_offset) +
              " run past the end of the file";
      return false;
    }
    if (ph.p_paddr >= k4GiB || ph.p_filesz > k4GiB - ph.p_paddr) {
      error = name(i) + ": load address " + HexAddress(ph.p_paddr) + " and " + std::to_string(ph.p_filesz) +
              " bytes run past 4 GiB";
      return false;
    }
    total += ph.p_filesz;  // both at most the file's size: the sum does not wrap
    // Refuses once the loadable file sizes add up to more than the whole file. Segments that share
    // bytes but stay within that total still get through here.
    if (total > bytes.size()) {
      error = name(i) + ": the loadable segments so far take " + std::to_string(total) + " bytes, more than the file's " +
              std::to_string(bytes.size()) + " (segments that share file bytes)";
      return false;
    }
    // The casts keep the values: both were just checked against the file size.
    runs.push_back({ph.p_paddr, static_cast<std::size_t>(ph.p_offset), static_cast<std::size_t>(ph.p_filesz), i});
  }
  if (runs.empty()) {
    error = "no loadable segment with bytes in the file (an object file that was never linked?)";
    return false;
  }
  return BuildImage(std::move(runs), bytes, name, image, error);
}

// The range is checked before emptiness. Example: 0x100 bytes at 0xFFFFFF00 end exactly at 4 GiB
// and are accepted; 0x101 bytes are refused.
bool CheckRawInput(DWORD address, std::uint64_t size, std::string& error) {
  if (std::uint64_t{address} + size > k4GiB) {
    error = "at " + HexAddress(address) + " its " + std::to_string(size) + " bytes run past 4 GiB";
    return false;
  }
  if (size == 0) {
    error = "no bytes to flash in it";
    return false;
  }
  return true;
}

bool ReadFirmwareInput(const std::filesystem::path& file, InputFormat format, std::optional<DWORD> raw_address,
                       Image& image, std::string& error) {
  std::vector<BYTE> bytes = platform::ReadWholeFile(file, raw_address ? kMaxRawFileSize : kMaxInputFileSize);
  return ReadFirmwareInput(std::move(bytes), file.filename().string(), format, raw_address, image, error);
}

bool ReadFirmwareInput(std::vector<BYTE> bytes, const std::string& name, InputFormat format,
                       std::optional<DWORD> raw_address, Image& image, std::string& error) {
  Image read;
  // A raw address wins over the format: the bytes become one element at that address without being
  // parsed.
  if (raw_address) {
    if (!CheckRawInput(*raw_address, bytes.size(), error)) return false;
    read.elements.push_back({*raw_address, std::move(bytes)});
  } else if (format == InputFormat::kIntelHex) {
    if (!ReadIntelHex(bytes, read, error)) return false;
  } else if (format == InputFormat::kElf) {
    if (!ReadElf(bytes, read, error)) return false;
  } else {
    error = "neither an Intel HEX nor an ELF file";
    return false;
  }
  // Elements with no bytes are removed before the emptiness check below.
  read.elements.erase(std::remove_if(read.elements.begin(), read.elements.end(),
                                     [](const ImageElement& e) { return e.data.empty(); }),
                      read.elements.end());
  if (read.elements.empty()) {
    error = "no bytes to flash in it";
    return false;
  }
  read.alternate = 0;
  read.name = name;
  // FilterImageForOperation treats an image differently according to its origin.
  read.origin = ImageOrigin::kData;
  // `image` is assigned only on success; on any failure the caller's image stays as it was.
  image = std::move(read);
  return true;
}

}  // namespace oskadi::dfuse
