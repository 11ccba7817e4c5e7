// Intel HEX, ELF and raw binaries read into an image, and the look at a
// file's content that tells them (and plain DfuSe files) apart.
#include "dfuse/file/firmware_input.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/dfuse_crc.h"
#include "tests/support/firmware_formats.h"
#include "tests/support/test_dir.h"
#include "tests/unit/dfuse/file/dfu_builders.h"

namespace oskadi::dfuse {
namespace {

namespace fw = oskadi::test;

using fw::ElfSegment;
using fw::FwBytes;
using fw::HexRecord;

// n bytes counting up from first and wrapping at 256 through the cast; Seq(4, 1) is 1, 2, 3, 4.
FwBytes Seq(std::size_t n, std::uint8_t first) {
  FwBytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return b;
}

FwBytes Cat(FwBytes a, const FwBytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A view of the string's bytes without copying; the string must outlive the span.
std::span<const BYTE> Span(const std::string& s) { return {reinterpret_cast<const BYTE*>(s.data()), s.size()}; }

// (address, bytes) of each element.
using Elements = std::vector<std::pair<DWORD, FwBytes>>;

// Compares the held data byte for byte, not lengths only.
Elements Of(const Image& image) {
  Elements out;
  for (const auto& e : image.elements) out.emplace_back(e.address, e.data);
  return out;
}

// HexRecord is called as (type, address, data) throughout; type 1 with no data is the end-of-file
// record.
const std::string kEof = HexRecord(1, 0, {});
const std::string kBom = "\xEF\xBB\xBF";

// The record with `blanks` before its line's end.
std::string Trailing(std::string line, const std::string& blanks) {
  line.pop_back();  // the record's "\n"
  return line + blanks + "\n";
}

std::string CrLf(std::string line) {
  line.pop_back();  // the record's "\n"
  return line + "\r\n";
}
// Lower-cases the whole line; the leading ':' is unchanged, so only the hex digits differ.
std::string Lower(std::string line) {
  for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return line;
}

TEST(IntelHex, ReadsEveryAddressingRecordIntoElements) {
  struct Case {
    const char* what;
    std::string text;
    Elements expected;
  };
  // Worked cases. Linear base 0x0800 with 8 bytes at 0xFFF8 ends at 0x08010000, where base 0x0801
  // offset 0 continues, so both join into one 16-byte element. Segment 0x1000 gives base 0x10000;
  // 8 bytes at 0xFFFC put 4 at 0x1FFFC and wrap the last 4 (Seq(4, 4)) to 0x10000, and elements
  // come out sorted. Base 0xFFFF with 4 bytes at 0xFFFC ends exactly at 4 GiB.
  const std::vector<Case> cases = {
      {"data only, no extended address", HexRecord(0, 0x1000, Seq(4, 1)) + kEof, {{0x1000, Seq(4, 1)}}},
      {"linear: records across a 64 KiB boundary join",
       HexRecord(4, 0, {0x08, 0x00}) + HexRecord(0, 0xFFF8, Seq(8, 0)) + HexRecord(4, 0, {0x08, 0x01}) +
           HexRecord(0, 0x0000, Seq(8, 8)) + kEof,
       {{0x0800FFF8, Seq(16, 0)}}},
      {"linear: a record running over 64 KiB continues upwards",
       HexRecord(4, 0, {0x08, 0x00}) + HexRecord(0, 0xFFFC, Seq(8, 0)) + kEof, {{0x0800FFFC, Seq(8, 0)}}},
      {"segment: base is the segment times 16, and a record wraps within it",
       HexRecord(2, 0, {0x10, 0x00}) + HexRecord(0, 0xFFFC, Seq(8, 0)) + kEof,
       {{0x10000, Seq(4, 4)}, {0x1FFFC, Seq(4, 0)}}},
      {"start addresses ignored, CRLF, lower case, out of order, blank lines",
       CrLf(HexRecord(5, 0, {0x08, 0, 1, 0x31})) + HexRecord(3, 0, {0, 0, 1, 0}) + "\r\n" +
           HexRecord(0, 0x0010, Seq(4, 0x10)) + Lower(HexRecord(0, 0, {0xA0, 0xA1, 0xA2, 0xA3})) + kEof,
       {{0x0000, {0xA0, 0xA1, 0xA2, 0xA3}}, {0x0010, Seq(4, 0x10)}}},
      {"data up to the last byte below 4 GiB",
       HexRecord(4, 0, {0xFF, 0xFF}) + HexRecord(0, 0xFFFC, Seq(4, 0)) + kEof, {{0xFFFFFFFC, Seq(4, 0)}}},
      {"an empty data record adds nothing", HexRecord(0, 0x20, {}) + HexRecord(0, 0x10, Seq(2, 0)) + kEof,
       {{0x10, Seq(2, 0)}}},
  };
  for (const auto& c : cases) {
    Image image;
    std::string error;
    ASSERT_TRUE(ReadIntelHex(Span(c.text), image, error)) << c.what << ": " << error;
    EXPECT_EQ(Of(image), c.expected) << c.what;
    // HEX carries no alternate setting, so the image is always left at alternate 0.
    EXPECT_EQ(image.alternate, 0) << c.what;
  }
}

TEST(IntelHex, RefusesMalformedFilesNamingTheLine) {
  const std::string data = HexRecord(0, 0x0000, Seq(4, 0));
  std::string bad_sum = data;
  // Changes the record's last checksum digit, just before its "\n", to a different digit, so the
  // sum no longer checks.
  bad_sum[bad_sum.size() - 2] = bad_sum[bad_sum.size() - 2] == '0' ? '1' : '0';
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {data + bad_sum + kEof, "line 2: checksum error"},
      {HexRecord(4, 0, {0x08, 0}) + data + HexRecord(0, 0x0002, Seq(4, 0)) + kEof, "line 3: overlaps line 2 at 0x08000002"},
      {HexRecord(4, 0, {0xFF, 0xFF}) + HexRecord(0, 0xFFFE, Seq(4, 0)) + kEof, "line 2: data past 4 GiB (0xFFFFFFFE)"},
      {data, "line 1: the file ends without an end-of-file record"},
      {data + kEof + data, "line 3: text after the end-of-file record"},
      {"0400000000010203F6\n" + kEof, "line 1: not a record"},
      {":04000000000102F\n" + kEof, "line 1: not a record (15 hex digits)"},
      {":0400000000010G03F6\n" + kEof, "line 1: not a hex digit at column 15"},
      {":0500000000010203F6\n" + kEof, "line 1: the byte count says 5 data bytes, the record holds 4"},
      {HexRecord(6, 0, {}) + kEof, "line 1: unknown record type 0x06"},
      {HexRecord(4, 0, {0x08}) + kEof, "line 1: extended linear address record with 1 data bytes, not 2"},
      {HexRecord(1, 0, {0}), "line 1: end-of-file record with 1 data bytes, not 0"},
      {"", "the file ends without an end-of-file record"},
  };
  for (const auto& c : cases) {
    Image image;
    std::string error;
    EXPECT_FALSE(ReadIntelHex(Span(c.text), image, error)) << c.text;
    // rfind(text, 0) == 0 means the error starts with the expected text, so the reader may add
    // detail after it.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << "got \"" << error << "\" for\n" << c.text;
  }
}

// Writes V as N bytes at AT in the file's byte order.
void Set(FwBytes& b, std::size_t at, std::uint64_t v, int n, bool big = false) {
  // Little-endian by default; 0x1234 with n = 2 gives 34 12, or 12 34 with big set.
  for (int i = 0; i < n; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * (big ? n - 1 - i : i)));
}

// Where the fixture's header fields sit, by class.
struct ElfOffsets {
  // Offsets of the ELF header fields named, word is the address size (4 or 8), and ehsize and
  // phentsize are the header and program header sizes. p_offset and p_filesz sit within a program
  // header, and sh_info within a section header of shentsize bytes.
  std::size_t e_phoff, e_shoff, e_phentsize, e_phnum, e_shentsize, word, ehsize, phentsize;
  std::size_t p_offset, p_filesz, shentsize, sh_info;
};
constexpr ElfOffsets kOff32{28, 32, 42, 44, 46, 4, 52, 32, 4, 16, 40, 28};
constexpr ElfOffsets kOff64{32, 40, 54, 56, 58, 8, 64, 56, 8, 32, 64, 44};

// The program header count moved into section header 0, which is added at
// the end of the file, as a linker does past 65534 entries.
FwBytes WithCountInSection0(FwBytes elf, bool is64, bool big, std::uint32_t count) {
  // Appends a zeroed section header and puts the count in its sh_info. It then points e_shoff at
  // it and sets e_phnum to 0xFFFF, which says the real count is there. big must match the
  // fixture's own byte order.
  const ElfOffsets& o = is64 ? kOff64 : kOff32;
  const std::size_t at = elf.size();
  elf.resize(at + o.shentsize);
  Set(elf, at + o.sh_info, count, 4, big);
  Set(elf, o.e_shoff, at, static_cast<int>(o.word), big);
  Set(elf, o.e_shentsize, o.shentsize, 2, big);
  Set(elf, o.e_phnum, 0xFFFF, 2, big);
  return elf;
}

TEST(Elf, TakesEachLoadSegmentsFileBytesAtItsLoadAddress) {
  for (const bool is64 : {false, true})
    for (const bool big : {false, true}) {
      // .text at its address; .data run in RAM but loaded right after .text;
      // .bss no file bytes at all; a note that is no load segment; a segment
      // whose memory is longer than its file bytes.
      const FwBytes elf = fw::Elf(is64,
                                  {
                                      {1, 0x08000000, 0x08000000, Seq(0x100, 0)},
                                      {1, 0x20000000, 0x08000100, Seq(0x20, 0x80), 0x40},
                                      {1, 0x20000040, 0x08000100, {}, 0x400},
                                      {4, 0x08000000, 0x08000000, Seq(0x10, 0xF0)},
                                      {1, 0x08004000, 0x08004000, Seq(0x30, 0x40), 0x1000},
                                  },
                                  big);
      Image image;
      std::string error;
      ASSERT_TRUE(ReadElf(elf, image, error)) << error;
      // .text ends at 0x08000100, exactly where .data's load address starts, so the two join into
      // one 0x120-byte element. The last segment yields only its 0x30 file bytes, not its 0x1000
      // of memory.
      const Elements expected = {{0x08000000, Cat(Seq(0x100, 0), Seq(0x20, 0x80))}, {0x08004000, Seq(0x30, 0x40)}};
      EXPECT_EQ(Of(image), expected) << (is64 ? "ELF64" : "ELF32") << (big ? " big-endian" : " little-endian");
    }
}

TEST(Elf, ReadsTheRarerTableShapes) {
  // Entries longer than the structure: the reader steps by e_phentsize, so
  // with 64-byte entries it sees the fixture's first and third 32-byte ones.
  FwBytes strided = fw::Elf(false, {{1, 0, 0x08000000, Seq(4, 0)}, {1, 0, 0x08000100, Seq(4, 0x10)},
                                    {1, 0, 0x08000200, Seq(32, 0x20)}});
  // Both fields are written little-endian, which matches this ELF32 fixture since no byte order is
  // given.
  Set(strided, kOff32.e_phentsize, 64, 2);
  Set(strided, kOff32.e_phnum, 2, 2);
  const struct {
    const char* what;
    FwBytes bytes;
    Elements expected;
  } cases[] = {
      {"ELF32 count in section header 0",
       WithCountInSection0(fw::Elf(false, {{1, 0, 0x08000000, Seq(8, 0)}}), false, false, 1),
       {{0x08000000, Seq(8, 0)}}},
      {"ELF64 big-endian count in section header 0",
       WithCountInSection0(fw::Elf(true, {{1, 0, 0x08000000, Seq(8, 0)}, {1, 0, 0x08000008, Seq(8, 8)}}, true), true,
                           true, 2),
       {{0x08000000, Seq(16, 0)}}},
      {"entries longer than the structure", strided, {{0x08000000, Seq(4, 0)}, {0x08000200, Seq(32, 0x20)}}},
  };
  for (const auto& c : cases) {
    Image image;
    std::string error;
    ASSERT_TRUE(ReadElf(c.bytes, image, error)) << c.what << ": " << error;
    EXPECT_EQ(Of(image), c.expected) << c.what;
  }
}

TEST(Elf, RefusesWhatCannotBeFlashedAsItSays) {
  // Ten bytes short of its 64-byte segment, which starts at 0x54 (52-byte header plus one 32-byte
  // program header).
  FwBytes cut = fw::Elf(false, {{1, 0, 0x08000000, Seq(64, 0)}});
  cut.resize(cut.size() - 10);
  FwBytes headers_cut = fw::Elf(false, {{1, 0, 0x08000000, Seq(4, 0)}});
  // 60 bytes keep the 52-byte header but only 8 of the program header at 0x34.
  headers_cut.resize(60);
  const FwBytes one32 = fw::Elf(false, {{1, 0, 0x08000000, Seq(16, 0)}});
  const FwBytes one64 = fw::Elf(true, {{1, 0, 0x08000000, Seq(16, 0)}});
  // Writes little-endian only, so it is used only on little-endian fixtures: class at byte 4, byte
  // order at 5, version at 6.
  const auto patched = [](FwBytes b, std::size_t at, std::uint64_t v, int n) {
    Set(b, at, v, n);
    return b;
  };
  FwBytes header64_cut = fw::Elf(true, {});
  header64_cut.resize(60);
  // Two segments at different addresses that take the same file bytes.
  FwBytes shared = fw::Elf(false, {{1, 0, 0x08000000, Seq(200, 0)}, {1, 0, 0x08001000, {}}});
  // The second program header is made to claim the same 200 bytes at offset 116 (52 + 2 × 32) as
  // the first. The two then take 400 bytes of a 316-byte file (116 + 200), the figures the
  // expected error names.
  Set(shared, 52 + 32 + kOff32.p_offset, 52 + 2 * 32, 4);
  Set(shared, 52 + 32 + kOff32.p_filesz, 200, 4);
  FwBytes xnum_cut = WithCountInSection0(one32, false, false, 1);
  // Cuts 8 of the appended 40-byte section header, which starts at 0x64, the end of the 100-byte
  // one32.
  xnum_cut.resize(xnum_cut.size() - 8);
  const struct {
    const char* what;
    FwBytes bytes;
    const char* error;
  } cases[] = {
      {"not ELF", FwBytes{0x7F, 'E', 'L', 'G', 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "not an ELF file"},
      {"header cut short", FwBytes{0x7F, 'E', 'L', 'F', 1, 1}, "ELF header cut short"},
      {"ELF64 header cut short", header64_cut, "ELF header cut short (60 bytes of the 64 of an ELF64 header)"},
      {"unknown class", patched(one64, 4, 3, 1), "ELF class 3 is neither 32- nor 64-bit"},
      {"unknown byte order", patched(one32, 5, 0, 1), "ELF byte order 0 is neither little- nor big-endian"},
      {"unknown version", patched(one32, 6, 2, 1), "ELF version 2 is unknown"},
      {"segment bytes cut off", cut, "program header 0: its 64 bytes at file offset 0x00000054 run past the end"},
      {"segment offset that wraps", patched(one64, 64 + kOff64.p_offset, 0xFFFFFFFFFFFFFFF8, 8),
       "program header 0: its 16 bytes at file offset 0xFFFFFFFFFFFFFFF8 run past the end"},
      {"overlapping segments",
       fw::Elf(false, {{1, 0, 0x08000000, Seq(16, 0)}, {1, 0, 0x08000008, Seq(16, 0)}}),
       "program header 1: overlaps program header 0 at 0x08000008"},
      {"segments sharing file bytes", shared,
       "program header 1: the loadable segments so far take 400 bytes, more than the file's 316"},
      {"past 4 GiB", fw::Elf(true, {{1, 0, 0xFFFFFFF0, Seq(32, 0)}}), "program header 0: load address 0xFFFFFFF0"},
      {"ELF32 big-endian past 4 GiB", fw::Elf(false, {{1, 0, 0xFFFFFFF0, Seq(32, 0)}}, true),
       "program header 0: load address 0xFFFFFFF0"},
      {"program headers past the end", headers_cut,
       "the program headers at file offset 0x00000034 run past the end of the file"},
      {"table offset that wraps", patched(one64, kOff64.e_phoff, 0xFFFFFFFFFFFFFFF0, 8),
       "the program headers at file offset 0xFFFFFFFFFFFFFFF0 run past the end of the file"},
      {"entries smaller than the structure", patched(one32, kOff32.e_phentsize, 16, 2),
       "program header entries of 16 bytes, fewer than the 32 of an ELF32 program header"},
      {"extended count with no section headers", patched(one32, kOff32.e_phnum, 0xFFFF, 2),
       "the program header count is to be in section header 0, but the file has no section headers"},
      {"extended count, section header cut off", xnum_cut, "section header 0 at file offset 0x00000064"},
      // Four billion entries must be refused before any is read or room made for them.
      {"extended count far past the file", WithCountInSection0(one64, true, false, 0xFFFFFFFF),
       "the program headers at file offset 0x00000040 run past the end of the file"},
  };
  for (const auto& c : cases) {
    Image image;
    std::string error;
    EXPECT_FALSE(ReadElf(c.bytes, image, error)) << c.what;
    // Prefix match, as for HEX: the message may go on after the expected text.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.what << ": " << error;
  }
}

struct InputFiles : TestDir {
  // The stream is a temporary, so it is closed and flushed at the end of that statement, before
  // the path is returned. A second Put with the same name overwrites the file.
  std::filesystem::path Put(const std::string& name, std::span<const BYTE> bytes) {
    const auto p = path / name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
    return p;
  }
  std::filesystem::path Put(const std::string& name, const std::string& text) { return Put(name, Span(text)); }
};

TEST_F(InputFiles, TheContentTellsTheFormat) {
  Image image;
  image.elements.push_back({0x08000000, Seq(64, 0)});
  // A well-formed plain DfuSe file holding one 64-byte element.
  const FwBytes dfu = dfuse::test::BuildFile({image});
  FwBytes bad_crc = dfu;
  // One bit flipped inside the file, so its CRC no longer matches and it must not be taken for
  // plain DfuSe.
  bad_crc[20] ^= 1;
  const FwBytes random = Seq(300, 0x3A);  // starts with ':', but no record follows
  const struct {
    std::filesystem::path file;
    InputFormat format;
  } cases[] = {
      {Put("plain.dfu", dfu), InputFormat::kPlainDfuse},
      {Put("damaged.dfu", bad_crc), InputFormat::kOther},
      {Put("fw.hex", HexRecord(0, 0, Seq(4, 0)) + kEof), InputFormat::kIntelHex},
      {Put("fw.elf", fw::Elf(false, {})), InputFormat::kElf},
      {Put("fw.bin", random), InputFormat::kOther},
      {Put("empty", std::string()), InputFormat::kOther},
      // The name is no hint: a HEX file called .dfu is a HEX file.
      {Put("hex.dfu", HexRecord(0, 0, Seq(4, 0)) + kEof), InputFormat::kIntelHex},
      {Put("blank-first.hex", "\r\n  " + HexRecord(0, 0, Seq(4, 0)) + kEof), InputFormat::kIntelHex},
      // As a Windows editor saves it: a UTF-8 byte-order mark, blanks after the first record.
      {Put("bom.hex", kBom + HexRecord(0, 0, Seq(4, 0)) + kEof), InputFormat::kIntelHex},
      {Put("trailing.hex", Trailing(HexRecord(0, 0, Seq(4, 0)), " \t\r") + kEof), InputFormat::kIntelHex},
      {Put("bom-trailing.hex", kBom + Trailing(HexRecord(0, 0, Seq(4, 0)), "  ") + kEof), InputFormat::kIntelHex},
      // Text after the record's blanks is no record.
      {Put("words.hex", Trailing(HexRecord(0, 0, Seq(4, 0)), " x") + kEof), InputFormat::kOther},
      {Put("bom-only.hex", kBom + "hello\n"), InputFormat::kOther},
  };
  // Detection reads the content only; the hex.dfu case shows a .dfu name does not make a file
  // DfuSe.
  for (const auto& c : cases) EXPECT_EQ(DetectInputFormat(c.file), c.format) << c.file;
  // And what is taken for HEX reads as HEX.
  for (const char* name : {"bom.hex", "trailing.hex", "bom-trailing.hex"}) {
    Image read;
    std::string error;
    // The address is left empty for HEX, whose records carry their own addresses.
    ASSERT_TRUE(ReadFirmwareInput(path / name, InputFormat::kIntelHex, std::nullopt, read, error)) << name << error;
    EXPECT_EQ(Of(read), (Elements{{0, Seq(4, 0)}})) << name;
  }
}

TEST_F(InputFiles, ReadsARawBinaryAtItsAddressAndRefusesEmptyInputs) {
  const auto raw = Put("fw.bin", Seq(100, 0));
  Image image;
  std::string error;
  // A raw binary has no addresses, so the caller's address places all its bytes in one element,
  // named after the file.
  ASSERT_TRUE(ReadFirmwareInput(raw, InputFormat::kOther, 0x08001000, image, error)) << error;
  EXPECT_EQ(Of(image), (Elements{{0x08001000, Seq(100, 0)}}));
  EXPECT_EQ(image.name, "fw.bin");

  // 0xFFFFFFA0 + 100 (0x64) ends at 0x100000004, past a DWORD, so the read is refused.
  EXPECT_FALSE(ReadFirmwareInput(raw, InputFormat::kOther, 0xFFFFFFA0, image, error));
  EXPECT_EQ(error, "at 0xFFFFFFA0 its 100 bytes run past 4 GiB");
  EXPECT_FALSE(ReadFirmwareInput(Put("eof.hex", kEof), InputFormat::kIntelHex, std::nullopt, image, error));
  EXPECT_EQ(error, "no bytes to flash in it");
  // The only load segment has 0x100 bytes of memory but none in the file, so nothing is left to
  // flash.
  EXPECT_FALSE(ReadFirmwareInput(Put("bss.elf", fw::Elf(true, {{1, 0, 0x20000000, {}, 0x100}})), InputFormat::kElf,
                                 std::nullopt, image, error));
  EXPECT_EQ(error, "no loadable segment with bytes in the file (an object file that was never linked?)");
  EXPECT_FALSE(ReadFirmwareInput(Put("empty.bin", std::string()), InputFormat::kOther, 0x08000000, image, error));
  EXPECT_EQ(error, "no bytes to flash in it");
}

// A raw binary with a DFU suffix, as dfu-suffix writes one: found only where
// signature, length and CRC all say so, so a binary that merely ends in "UFD"
// bytes is flashed as it is.
TEST_F(InputFiles, TellsATrailingDfuSuffixOnlyWhenItsCrcMatches) {
  // Builds the 16-byte DFU suffix after body: four little-endian words (0xFFFF, then product
  // 0xDF11, vendor 0x0483, bcdDFU), "UFD", the length byte, and four CRC bytes. FixDfuseCrc sets
  // the CRC so unaltered cases match.
  const auto suffixed = [](std::string body, WORD bcd_dfu, BYTE length) {
    for (const int v : {0xFFFF, 0xDF11, 0x0483, int{bcd_dfu}}) body += {char(v & 0xFF), char(v >> 8)};
    body += "UFD";
    body += char(length);
    body += std::string(4, '\0');
    fw::FixDfuseCrc(body);
    return body;
  };
  // The length is given because the text holds zero bytes; built from the literal alone, the
  // string would stop at the first one.
  const std::string firmware("\x00\x10\x00\x20\x99\x01\x00\x08 and some code", 22);  // a vector table's start
  std::string bad_crc = suffixed(firmware, 0x0100, 16);
  // Changes a firmware byte after the CRC was set, leaving signature and length intact.
  bad_crc[3] ^= 1;
  std::string bad_signature = suffixed(firmware, 0x0100, 16);
  // Counting from the end, four CRC bytes and the length byte come before it, so this replaces the
  // 'D' of "UFD".
  bad_signature[bad_signature.size() - 6] = 'X';
  const struct {
    const char* what;
    std::string bytes;
    std::optional<WORD> bcd_dfu;
  } cases[] = {
      {"DFU 1.0 suffix", suffixed(firmware, 0x0100, 16), 0x0100},
      {"DfuSe release", suffixed(firmware, 0x011A, 16), 0x011A},
      {"a longer suffix", suffixed(firmware, 0x0100, 20), 0x0100},
      {"the suffix alone", suffixed("", 0x0100, 16), 0x0100},
      {"wrong CRC", bad_crc, std::nullopt},
      {"no signature", bad_signature, std::nullopt},
      {"a length below 16", suffixed(firmware, 0x0100, 15), std::nullopt},
      {"a length past the file", suffixed("", 0x0100, 17), std::nullopt},
      {"no suffix", firmware + std::string(16, '\xFF'), std::nullopt},
      {"shorter than a suffix", "UFD", std::nullopt},
  };
  for (const auto& c : cases) {
    // Every case rewrites the same raw.bin before it is read.
    const auto found = TrailingDfuSuffix(Put("raw.bin", c.bytes));
    EXPECT_EQ(found.has_value(), c.bcd_dfu.has_value()) << c.what;
    if (found && c.bcd_dfu) {
      EXPECT_EQ(found->bcdDFU, *c.bcd_dfu) << c.what;
      EXPECT_EQ(found->idVendor, 0x0483) << c.what;
      EXPECT_EQ(found->idProduct, 0xDF11) << c.what;
    }
  }
}

}  // namespace
}  // namespace oskadi::dfuse
