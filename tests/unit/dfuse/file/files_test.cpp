/*
 * Tests the handle-based DfuSe layer of TDfuseFiles. Images are registered for handles, written
 * into new files by create, append and close, and read back by open and rank-indexed reads.
 * TDfuFileWriter is checked against test::BuildFile for data fed in pieces. TDfuFileDecoder, in
 * both modes, is checked against OpenDFUFileFromMemory and DecodeDfuFile for each damaged file in
 * a table. Other tests pin the suffix rule shared with the file check, the format's limits (255
 * targets, 32-bit addresses and sizes, 254-byte names) and the refusal of bad, stale or wrong-kind
 * handles and null pointers.
 */
#include "dfuse/file/files.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <functional>
#include <string>

#include "dfu_builders.h"
#include "dfuse/file/file_format.h"
#include "dfuse/result_codes.h"
#include "tests/support/test_dir.h"

namespace oskadi::dfuse {
namespace {

using test::Bytes;

struct FilesTest : TestDir {
  // One TDfuseFiles per test hands out both image and file handles; later tests show it refuses
  // each kind where the other is wanted.
  TDfuseFiles files;

  // Wraps the image in a shared_ptr and returns the handle AddImage gives it.
  HANDLE Add(Image image) { return files.AddImage(std::make_shared<Image>(std::move(image))); }

  // Writes images into a new DfuSe file through the layer; returns the close result.
  DWORD Write(const std::filesystem::path& p, const std::vector<Image>& images, WORD vid = 0x0483,
              WORD pid = 0xDF11, WORD bcd = 0xFFFF) {
    HANDLE file = 0;
    // Each image handle is destroyed right after its append, so the bytes written at close must
    // not need that handle to live on.
    EXPECT_EQ(files.STDFUFILES_CreateNewDFUFile(p.c_str(), &file, vid, pid, bcd), STDFUFILES_NOERROR);
    for (const auto& image : images) {
      HANDLE h = Add(image);
      EXPECT_EQ(files.STDFUFILES_AppendImageToDFUFile(file, h), STDFUFILES_NOERROR);
      EXPECT_EQ(files.STDFUFILES_DestroyImage(&h), STDFUFILES_NOERROR);
    }
    return files.STDFUFILES_CloseDFUFile(file);
  }

  // Opens a file and reads every image back.
  DWORD Read(const std::filesystem::path& p, std::vector<Image>& images, WORD* ids = nullptr) {
    HANDLE file = 0;
    WORD vid = 0, pid = 0, bcd = 0;
    BYTE nb = 0;
    const DWORD rc = files.STDFUFILES_OpenExistingDFUFile(p.c_str(), &file, &vid, &pid, &bcd, &nb);
    // An open failure is returned before images or ids are touched.
    if (rc != STDFUFILES_NOERROR) return rc;
    if (ids) ids[0] = vid, ids[1] = pid, ids[2] = bcd;
    images.clear();
    for (int i = 0; i < nb; ++i) {
      HANDLE h = 0;
      EXPECT_EQ(files.STDFUFILES_ReadImageFromDFUFile(file, i, &h), STDFUFILES_NOERROR);
      // The image is copied out of the layer before its handle is destroyed.
      images.push_back(*files.FindImage(h));
      files.STDFUFILES_DestroyImage(&h);
    }
    EXPECT_EQ(files.STDFUFILES_CloseDFUFile(file), STDFUFILES_NOERROR);
    return rc;
  }
};

// Compares in order, target by target and element by element: alternates, names, addresses and
// bytes must all match.
bool SameImages(const std::vector<Image>& a, const std::vector<Image>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].alternate != b[i].alternate || a[i].name != b[i].name || a[i].elements.size() != b[i].elements.size())
      return false;
    for (std::size_t j = 0; j < a[i].elements.size(); ++j)
      if (a[i].elements[j].address != b[i].elements[j].address || a[i].elements[j].data != b[i].elements[j].data)
        return false;
  }
  return true;
}

// Edge cases: a repeated alternate 0, an empty name, a 254-character name, an element with no
// bytes and a target with no elements.
std::vector<Image> SampleImages() {
  return {
      {0, "Internal Flash", {{0x08000000, test::Fill(1000, 1)}, {0x08004000, test::Fill(3, 9)}}},
      {1, "", {{0x1FFFC000, test::Fill(16, 0xF0)}}},                       // unnamed
      {2, std::string(254, 'N'), {{0x1FFF7800, {}}, {0x20000000, {0xAA}}}},  // the longest name; empty element
      {0, "Second alt 0", {}},                                             // no elements
  };
}

TEST_F(FilesTest, WritesTheWorkedExampleByteForByte) {
  const Bytes expected = [] {
    Bytes b = test::Hex("44 66 75 53 65 01 29 01 00 00 01  54 61 72 67 65 74 00 01 00 00 00");
    Bytes name(255, 0);
    std::memcpy(name.data(), "Internal Flash", 14);
    b.insert(b.end(), name.begin(), name.end());
    const Bytes rest = test::Hex(
        "0C 00 00 00 01 00 00 00  00 00 00 08 04 00 00 00 DE AD BE EF"
        "FF FF 11 DF 83 04 1A 01 55 46 44 10 29 71 45 50");
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
  }();
  // 313 = 11 prefix + 274 target header + 8 element header + 4 data bytes + 16 suffix. The target
  // header is 6 signature + 1 alternate + 4 name flag + 255 name + 4 size + 4 element count.
  ASSERT_EQ(expected.size(), 313u);
  const auto p = path / "example.dfu";
  ASSERT_EQ(Write(p, {{0, "Internal Flash", {{0x08000000, {0xDE, 0xAD, 0xBE, 0xEF}}}}}), STDFUFILES_NOERROR);
  EXPECT_EQ(test::ReadFile(p), expected);
}

TEST_F(FilesTest, RoundTripIsByteIdentical) {
  const auto first = path / "first.dfu", second = path / "second.dfu";
  ASSERT_EQ(Write(first, SampleImages(), 0x1234, 0x5678, 0x9ABC), STDFUFILES_NOERROR);
  std::vector<Image> images;
  WORD ids[3] = {};
  ASSERT_EQ(Read(first, images, ids), STDFUFILES_NOERROR);
  EXPECT_TRUE(SameImages(images, SampleImages()));
  EXPECT_EQ(ids[0], 0x1234);
  EXPECT_EQ(ids[1], 0x5678);
  EXPECT_EQ(ids[2], 0x9ABC);
  // Rewriting what was read must give the same bytes, so decoding loses and reorders nothing.
  ASSERT_EQ(Write(second, images, 0x1234, 0x5678, 0x9ABC), STDFUFILES_NOERROR);
  EXPECT_EQ(test::ReadFile(first), test::ReadFile(second));

  // A name longer than its field is cut once, leaving the field's last byte
  // zero; from then on it is stable.
  ASSERT_EQ(Write(first, {{0, std::string(300, 'L'), {}}}), STDFUFILES_NOERROR);
  ASSERT_EQ(Read(first, images), STDFUFILES_NOERROR);
  EXPECT_EQ(images[0].name, std::string(254, 'L'));
  // After the file prefix (11 bytes), "Target", the alternate and the flag: the name's last byte.
  EXPECT_EQ(test::ReadFile(first)[11 + 6 + 1 + 4 + 254], 0);
}

// The streaming writer gives the encoder's bytes, whatever the pieces its
// data comes in, and refuses what the encoder refuses.
TEST(DfuFileWriter, WritesTheEncodersBytesFromPiecesOfAnySize) {
  const std::vector<Image> images = SampleImages();
  const Bytes expected = test::BuildFile(images, 0x1234, 0x5678, 0x9ABC);
  std::vector<TargetLayout> layouts;
  Bytes data;
  for (const auto& image : images) {
    layouts.push_back({image.alternate, image.name, {}});
    for (const auto& e : image.elements) {
      // Layouts carry only address ranges. The element data is concatenated in target-then-element
      // order, the order the writer consumes it.
      layouts.back().elements.push_back(e.Range());
      data.insert(data.end(), e.data.begin(), e.data.end());
    }
  }
  // Check validates the layouts on its own, before any writer is built on them.
  ASSERT_EQ(TDfuFileWriter::Check(layouts), STDFUFILES_NOERROR);
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, data.size()}) {
    Bytes out;
    TDfuFileWriter writer(0x1234, 0x5678, 0x9ABC, layouts, [&](std::span<const BYTE> b) { out.insert(out.end(), b.begin(), b.end()); });
    for (std::size_t at = 0; at < data.size(); at += piece)
      writer.Data(std::span<const BYTE>(data).subspan(at, std::min(piece, data.size() - at)));
    // Left counts the bytes still owed; it is zero once every element's data has been given.
    EXPECT_EQ(writer.Left(), 0u);
    writer.Finish();
    EXPECT_EQ(out, expected) << "pieces of " << piece;
  }
  // Short of bytes, or given too many: a caller's mistake, never a file.
  TDfuFileWriter short_of(1, 2, 3, layouts, [](std::span<const BYTE>) {});
  // Only 10 of the owed bytes are given, so Finish throws instead of emitting a short file.
  short_of.Data(std::span<const BYTE>(data).first(10));
  EXPECT_THROW(short_of.Finish(), std::logic_error);
  TDfuFileWriter too_many(1, 2, 3, layouts, [](std::span<const BYTE>) {});
  // One byte more than the layouts hold makes Data throw at once.
  data.push_back(0);
  EXPECT_THROW(too_many.Data(data), std::logic_error);

  // 0x1000 + 16 ends at 0x1010, past the next start 0x100F. 0xFFFFFFFF + 2 passes 2^32. A target
  // with 0xFFFFFFFF data bytes plus two 8-byte element headers overflows its 32-bit size field.
  // Two targets that each fit can still push the file past 4 GiB. 255 targets is the most
  // accepted.
  const struct {
    const char* what;
    std::vector<TargetLayout> layouts;
    DWORD code;
  } rows[] = {
      {"overlap", {{0, "", {{0x1000, 16}, {0x100F, 1}}}}, STDFUFILES_BADADDRESSRANGE},
      {"past 4 GiB", {{0, "", {{0xFFFFFFFF, 2}}}}, STDFUFILES_BADADDRESSRANGE},
      {"target past its size field", {{0, "", {{0, 0x80000000}, {0x80000000, 0x7FFFFFFF}}}}, STDFUFILES_BADFORMAT},
      {"file past 4 GiB", {{0, "", {{0, 0x80000000}}}, {1, "", {{0, 0x80000000}}}}, STDFUFILES_BADFORMAT},
      {"256 targets", std::vector<TargetLayout>(256), STDFUFILES_BADFORMAT},
      {"255 targets", std::vector<TargetLayout>(255), STDFUFILES_NOERROR},
  };
  for (const auto& row : rows) EXPECT_EQ(TDfuFileWriter::Check(row.layouts), row.code) << row.what;
}

// A map-made image keeps what the device gave in its spool, not in memory;
// read back and written out, it is the same as an image holding the bytes,
// and what was never read reads as zeros.
TEST_F(FilesTest, ASpooledImageReadsAndWritesAsOneHoldingItsBytes) {
  // Two adjacent 16-byte sectors give a two-element image whose bytes are held in the image's
  // spool.
  std::vector<TMappingsector> sectors = {{0x08000000, 0, 0, 16, 0x07, 1}, {0x08000010, 0, 1, 16, 0x07, 1}};
  TMapping map{0, "Flash", 2, sectors.data()};
  HANDLE h = 0;
  ASSERT_EQ(files.STDFUFILES_CreateImageFromMapping(&h, &map), STDFUFILES_NOERROR);
  const auto image = files.FindImage(h);
  ASSERT_TRUE(image->spool);
  // Fill counts up from its start value, so these bytes are 0x40 through 0x53.
  const Bytes read = test::Fill(20, 0x40);  // all of the first sector, part of the second
  image->spool->Append(read);
  // Spooled bytes are not copied into the element's own data vector.
  EXPECT_TRUE(image->elements[1].data.empty());

  Bytes second(16);
  DFUIMAGEELEMENT e{};
  e.dwDataLength = 16;
  e.Data = second.data();
  ASSERT_EQ(files.STDFUFILES_GetImageElement(h, 1, &e), STDFUFILES_NOERROR);
  // Spool bytes 16 to 19 (0x50 to 0x53) open the second element; its twelve never-read bytes read
  // as zeros.
  EXPECT_EQ(second, Bytes({0x50, 0x51, 0x52, 0x53, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  HANDLE file = 0;
  const auto spooled = path / "spooled.dfu";
  ASSERT_EQ(files.STDFUFILES_CreateNewDFUFile(spooled.c_str(), &file, 1, 2, 3), STDFUFILES_NOERROR);
  ASSERT_EQ(files.STDFUFILES_AppendImageToDFUFile(file, h), STDFUFILES_NOERROR);
  ASSERT_EQ(files.STDFUFILES_CloseDFUFile(file), STDFUFILES_NOERROR);
  // The equivalent held image: the first element gets the 16 read bytes, the second gets the last
  // four read bytes padded with zeros to 16.
  Bytes rest(read.begin() + 16, read.end());
  rest.resize(16, 0);
  const std::vector<Image> held = {{0, "Flash", {{0x08000000, Bytes(read.begin(), read.begin() + 16)}, {0x08000010, rest}}}};
  EXPECT_EQ(test::ReadFile(spooled), test::BuildFile(held, 1, 2, 3));
}

TEST_F(FilesTest, WrittenFilesPassDfuSuffixCheck) {
  // Skips rather than fails where dfu-suffix cannot be found by the shell.
  if (std::system("command -v dfu-suffix >/dev/null 2>&1") != 0) GTEST_SKIP() << "dfu-suffix (dfu-util) not installed";
  const auto p = path / "checked.dfu";
  ASSERT_EQ(Write(p, SampleImages()), STDFUFILES_NOERROR);
  // The path is single-quoted so a space in the test directory survives the shell.
  const std::string cmd = "dfu-suffix --check '" + p.string() + "' >/dev/null 2>&1";
  const int status = std::system(cmd.c_str());
  // A run killed by a signal fails here instead of having its status read as an exit code.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(FilesTest, MalformedFilesGiveCodes) {
  // Two targets: alt 0 with two elements, alt 1 with one.
  const std::vector<Image> base_images = {{0, "A", {{0x08000000, test::Fill(8, 0)}, {0x08000100, test::Fill(4, 0)}}},
                                          {1, "B", {{0x1FFFC000, test::Fill(16, 0)}}}};
  const Bytes base = test::BuildFile(base_images);
  // kT0 is the first target, right after the 11-byte prefix. Its size field is at +266 and its
  // element count at +270. kE0 is its first element header (address, then size) at +274.
  constexpr std::size_t kT0 = 11, kT0Nb = kT0 + 270, kT0Size = kT0 + 266, kE0 = kT0 + 274;
  // The second target follows two 8-byte element headers with 8 and 4 data bytes.
  constexpr std::size_t kT1 = kE0 + 8 + 8 + 8 + 4;
  struct Row {
    const char* what;
    std::function<void(Bytes&)> change;
    bool fix_crc;
    DWORD code;
    int images;  // expected count when accepted
  };
  // Without fix_crc, any damage shows as a bad suffix; with it, the structure is judged. The
  // prefix image size at offset 6 may count the whole file or the part before the suffix, and
  // nothing else. An element may end exactly at 2^32 (0xFFFFFFF8 + 8) and elements may touch, but
  // not overlap.
  const Row rows[] = {
      {"unchanged", [](Bytes&) {}, false, STDFUFILES_NOERROR, 2},
      {"empty", [](Bytes& b) { b.clear(); }, false, STDFUFILES_BADSUFFIX, 0},
      {"shorter than a suffix", [](Bytes& b) { b.resize(15); }, false, STDFUFILES_BADSUFFIX, 0},
      {"CRC wrong", [](Bytes& b) { b.back() ^= 0x80; }, false, STDFUFILES_BADSUFFIX, 0},
      {"data damaged", [](Bytes& b) { b[kE0 + 8] ^= 1; }, false, STDFUFILES_BADSUFFIX, 0},
      {"suffix signature", [](Bytes& b) { b[b.size() - 6] = 'X'; }, true, STDFUFILES_BADSUFFIX, 0},
      {"suffix length 15", [](Bytes& b) { b[b.size() - 5] = 15; }, true, STDFUFILES_BADSUFFIX, 0},
      {"suffix length past the file", [](Bytes& b) { b = Bytes(b.end() - 16, b.end()); b[11] = 200; }, true,
       STDFUFILES_BADSUFFIX, 0},
      {"plain DFU release", [](Bytes& b) { b[b.size() - 10] = 0x00; }, true, STDFUFILES_BADSUFFIX, 0},
      {"truncated to the suffix", [](Bytes& b) { b = Bytes(b.end() - 16, b.end()); }, true, STDFUFILES_BADFORMAT, 0},
      {"prefix signature lower-case", [](Bytes& b) { b[0] = 'd'; }, true, STDFUFILES_BADFORMAT, 0},
      {"prefix version 2", [](Bytes& b) { b[5] = 2; }, true, STDFUFILES_BADFORMAT, 0},
      {"image size off by one", [](Bytes& b) { test::PutLe32(b, 6, test::GetLe32(b, 6) + 1); }, true,
       STDFUFILES_BADFORMAT, 0},
      {"image size counting the suffix", [](Bytes& b) { test::PutLe32(b, 6, b.size()); }, true, STDFUFILES_NOERROR,
       2},
      {"more targets than there are", [](Bytes& b) { b[10] = 3; }, true, STDFUFILES_BADFORMAT, 0},
      {"255 targets claimed", [](Bytes& b) { b[10] = 255; }, true, STDFUFILES_BADFORMAT, 0},
      {"fewer targets: bytes left over", [](Bytes& b) { b[10] = 1; }, true, STDFUFILES_BADFORMAT, 0},
      {"zero targets: bytes left over", [](Bytes& b) { b[10] = 0; }, true, STDFUFILES_BADFORMAT, 0},
      {"target signature", [](Bytes& b) { b[kT1] = 't'; }, true, STDFUFILES_BADFORMAT, 0},
      {"element count +1", [](Bytes& b) { b[kT0Nb] = 3; }, true, STDFUFILES_BADFORMAT, 0},
      {"element count huge", [](Bytes& b) { test::PutLe32(b, kT0Nb, 0xFFFFFFFF); }, true, STDFUFILES_BADFORMAT, 0},
      {"element count -1", [](Bytes& b) { b[kT0Nb] = 1; }, true, STDFUFILES_BADFORMAT, 0},
      {"element size past the end", [](Bytes& b) { test::PutLe32(b, kE0 + 4, 0xFFFFFFF0); }, true,
       STDFUFILES_BADFORMAT, 0},
      {"element size one more", [](Bytes& b) { b[kE0 + 4] = 9; }, true, STDFUFILES_BADFORMAT, 0},
      {"target size off", [](Bytes& b) { b[kT0Size] += 1; }, true, STDFUFILES_BADFORMAT, 0},
      {"cut inside a target", [](Bytes& b) { b.erase(b.begin() + kT1 + 100, b.end() - 16); }, true,
       STDFUFILES_BADFORMAT, 0},
      {"element past 4 GiB", [](Bytes& b) { test::PutLe32(b, kE0, 0xFFFFFFFC); }, true, STDFUFILES_BADADDRESSRANGE,
       0},
      {"element ending at 4 GiB", [](Bytes& b) { test::PutLe32(b, kE0, 0xFFFFFFF8); }, true, STDFUFILES_NOERROR, 2},
      {"overlapping elements", [](Bytes& b) { test::PutLe32(b, kE0 + 16, 0x08000004); }, true,
       STDFUFILES_BADADDRESSRANGE, 0},
      {"touching elements", [](Bytes& b) { test::PutLe32(b, kE0 + 16, 0x08000008); }, true, STDFUFILES_NOERROR, 2},
      // The file check's rule: a suffix is 16 bytes, never more.
      {"a longer suffix",
       [](Bytes& b) {
         // Four bytes are inserted before a suffix that claims 20 bytes, with the CRC fixed. It is
         // still refused, since a suffix must be exactly 16 bytes.
         b.insert(b.end() - 16, {1, 2, 3, 4});
         b[b.size() - 5] = 20;
       },
       true, STDFUFILES_BADSUFFIX, 0},
  };
  for (const auto& row : rows) {
    Bytes b = base;
    row.change(b);
    if (row.fix_crc) test::FixCrc(b);
    // Starting at 0x77 shows a failed open writes kNoHandle rather than leaving the handle as it
    // was.
    HANDLE file = 0x77;
    WORD vid = 0, pid = 0, bcd = 0;
    BYTE nb = 0;
    EXPECT_EQ(files.OpenDFUFileFromMemory(b, &file, &vid, &pid, &bcd, &nb), row.code) << row.what;
    // The decoder decides as the reader does in either mode, however the bytes
    // come, and what it keeps is what the reader reads.
    DfuFileContents whole;
    // The whole-buffer decode is only the reference for kept images; its own return is not
    // checked.
    DecodeDfuFile(b, whole);
    for (const auto mode : {TDfuFileDecoder::Mode::kStructure, TDfuFileDecoder::Mode::kKeepData}) {
      for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
        const bool keep = mode == TDfuFileDecoder::Mode::kKeepData;
        SCOPED_TRACE(std::string(row.what) + (keep ? ", data kept" : ", structure only") + ", in pieces of " +
                     std::to_string(piece));
        TDfuFileDecoder decoder(mode);
        for (std::size_t at = 0; at < b.size(); at += piece)
          decoder.Add(std::span<const BYTE>(b).subspan(at, std::min(piece, b.size() - at)));
        // Structure must give the reader's code in both modes and for every piece size.
        EXPECT_EQ(decoder.Structure(), row.code);
        if (row.code == STDFUFILES_NOERROR) EXPECT_EQ(decoder.Targets().size(), std::size_t(row.images));
        if (!keep) continue;
        DfuFileContents pieces;
        // Take hands over the decoded contents in kKeepData mode, with the same code.
        EXPECT_EQ(decoder.Take(pieces), row.code);
        if (row.code == STDFUFILES_NOERROR) EXPECT_TRUE(SameImages(pieces.images, whole.images));
      }
    }
    if (row.code == STDFUFILES_NOERROR) {
      EXPECT_EQ(nb, row.images) << row.what;
      // Only an accepted file holds a handle that needs closing.
      EXPECT_EQ(files.STDFUFILES_CloseDFUFile(file), STDFUFILES_NOERROR);
    } else {
      EXPECT_EQ(file, kNoHandle) << row.what;
    }
  }
}

// A file the check calls "Invalid DFU File" is never flashed, nor the reverse.
TEST_F(FilesTest, TheFileCheckAndTheReaderApplyOneSuffixRule) {
  const Bytes base = test::BuildFile({{0, "A", {{0x08000000, test::Fill(8, 0)}}}});
  const struct {
    const char* what;
    std::function<void(Bytes&)> change;
  } rows[] = {
      {"as made", [](Bytes&) {}},
      {"length 17, one byte more before it", [](Bytes& b) { b.insert(b.end() - 16, BYTE{0}); b[b.size() - 5] = 17; }},
      {"length 20, four bytes more before it",
       [](Bytes& b) { b.insert(b.end() - 16, {1, 2, 3, 4}); b[b.size() - 5] = 20; }},
      {"length 15", [](Bytes& b) { b[b.size() - 5] = 15; }},
      {"length 255", [](Bytes& b) { b[b.size() - 5] = 255; }},
      {"signature", [](Bytes& b) { b[b.size() - 8] = 'u'; }},
      {"DFU release 0x0100", [](Bytes& b) { b[b.size() - 10] = 0x00; }},
  };
  for (const auto& row : rows) {
    Bytes b = base;
    row.change(b);
    // The CRC is rewritten every time so only the suffix rule decides; both readers must accept
    // the unchanged file and nothing else.
    test::FixCrc(b);
    WORD vid = 0, pid = 0, bcd = 0;
    DWORD crc = 0;
    BYTE nb = 0;
    HANDLE file = 0;
    const bool checked = ParseDFU_Bytes(b, vid, pid, bcd, crc) == DFU_FILE_NOERROR;
    const bool read = files.OpenDFUFileFromMemory(b, &file, &vid, &pid, &bcd, &nb) == STDFUFILES_NOERROR;
    EXPECT_EQ(checked, read) << row.what;
    EXPECT_EQ(read, std::string(row.what) == "as made") << row.what;
    if (read) files.STDFUFILES_CloseDFUFile(file);
  }
}

TEST_F(FilesTest, TargetCountsAndNames) {
  // No target at all is a valid file; 255 is the most there can be.
  std::vector<Image> images;
  // A file with no targets, only prefix and suffix, reads back with no images.
  ASSERT_EQ(Write(path / "none.dfu", {}), STDFUFILES_NOERROR);
  ASSERT_EQ(Read(path / "none.dfu", images), STDFUFILES_NOERROR);
  EXPECT_TRUE(images.empty());

  // 255 targets, the most the target count allows.
  const std::vector<Image> many(255, Image{7, "x", {{0x100, {1}}}});
  ASSERT_EQ(Write(path / "many.dfu", many), STDFUFILES_NOERROR);
  ASSERT_EQ(Read(path / "many.dfu", images), STDFUFILES_NOERROR);
  EXPECT_EQ(images.size(), 255u);

  // A name flag of 0 means no name, whatever the field holds.
  Bytes b = test::BuildFile({{0, "Named", {}}});
  // 11 + 7 skips the prefix, the 6-byte target signature and the alternate, landing on the 4-byte
  // name flag.
  test::PutLe32(b, 11 + 7, 0);
  test::FixCrc(b);
  test::WriteFile(path / "unnamed.dfu", b);
  ASSERT_EQ(Read(path / "unnamed.dfu", images), STDFUFILES_NOERROR);
  EXPECT_EQ(images[0].name, "");
}

TEST_F(FilesTest, UnreadableFiles) {
  HANDLE file = 0;
  WORD w = 0;
  BYTE nb = 0;
  EXPECT_EQ(files.STDFUFILES_OpenExistingDFUFile((path / "missing.dfu").c_str(), &file, &w, &w, &w, &nb),
            STDFUFILES_UNABLETOOPENFILE);
  EXPECT_EQ(files.STDFUFILES_OpenExistingDFUFile(path.c_str(), &file, &w, &w, &w, &nb), STDFUFILES_UNABLETOOPENFILE);
  // An empty path is refused the same way as a missing file.
  EXPECT_EQ(files.STDFUFILES_OpenExistingDFUFile("", &file, &w, &w, &w, &nb), STDFUFILES_UNABLETOOPENFILE);
}

TEST_F(FilesTest, WritingRefusesWhatTheFormatCannotHold) {
  HANDLE file = 0;
  ASSERT_EQ(files.STDFUFILES_CreateNewDFUFile((path / "out.dfu").c_str(), &file, 1, 2, 3), STDFUFILES_NOERROR);
  // 0xFFFFFFFF + 2 passes 2^32, while 0xFFFFFFFF + 1 ends exactly at it and is allowed. 0x1000 +
  // 0x1001 = 0x2001 overlaps the element at 0x2000 listed before it, so element order is not
  // assumed.
  const struct {
    const char* what;
    Image image;
    DWORD code;
  } rows[] = {
      {"overlapping elements", {0, "", {{0x1000, Bytes(16)}, {0x100F, Bytes(1)}}}, STDFUFILES_BADADDRESSRANGE},
      {"element past 4 GiB", {0, "", {{0xFFFFFFFF, Bytes(2)}}}, STDFUFILES_BADADDRESSRANGE},
      {"element ending at 4 GiB", {0, "", {{0xFFFFFFFF, Bytes(1)}}}, STDFUFILES_NOERROR},
      {"overlap in unsorted order", {0, "", {{0x2000, Bytes(4)}, {0x1000, Bytes(0x1001)}}},
       STDFUFILES_BADADDRESSRANGE},
  };
  for (const auto& row : rows) {
    HANDLE h = Add(row.image);
    EXPECT_EQ(files.STDFUFILES_AppendImageToDFUFile(file, h), row.code) << row.what;
  }
  // Refused appends add no target: only the "ending at 4 GiB" row counted, so 254 more reach 255.
  for (int i = 1; i < 255; ++i) ASSERT_EQ(files.STDFUFILES_AppendImageToDFUFile(file, Add({})), STDFUFILES_NOERROR);
  EXPECT_EQ(files.STDFUFILES_AppendImageToDFUFile(file, Add({})), STDFUFILES_BADFORMAT);  // the 256th
  EXPECT_EQ(files.STDFUFILES_CloseDFUFile(file), STDFUFILES_NOERROR);
  std::vector<Image> images;
  ASSERT_EQ(Read(path / "out.dfu", images), STDFUFILES_NOERROR);
  EXPECT_EQ(images.size(), 255u);

  EXPECT_EQ(files.STDFUFILES_CreateNewDFUFile((path / "no" / "such.dfu").c_str(), &file, 1, 2, 3),
            STDFUFILES_UNABLETOOPENFILE);
  // A failed create also writes kNoHandle to the out-handle.
  EXPECT_EQ(file, kNoHandle);
}

TEST_F(FilesTest, NothingIsLeftOfAFileNeverClosed) {
  const auto p = path / "kept.dfu";
  test::WriteFile(p, {1, 2, 3});
  {
    // other is destroyed at the end of this scope without its file being closed.
    TDfuseFiles other;
    HANDLE file = 0;
    ASSERT_EQ(other.STDFUFILES_CreateNewDFUFile(p.c_str(), &file, 1, 2, 3), STDFUFILES_NOERROR);
    ASSERT_EQ(other.STDFUFILES_AppendImageToDFUFile(file, other.AddImage(std::make_shared<Image>())),
              STDFUFILES_NOERROR);
  }
  // The old bytes stay, and no other entry is left in the directory from the unclosed file.
  EXPECT_EQ(test::ReadFile(p), (Bytes{1, 2, 3}));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path), {}), 1);
}

TEST_F(FilesTest, ElementsAreCopiedWithinTheCallersLength) {
  HANDLE h = Add({0, "", {{0x08000000, test::Fill(8, 0x10)}}});
  DFUIMAGEELEMENT e{};
  // With no buffer and zero room, the call still reports the element's address and full length.
  ASSERT_EQ(files.STDFUFILES_GetImageElement(h, 0, &e), STDFUFILES_NOERROR);
  EXPECT_EQ(e.dwAddress, 0x08000000u);
  EXPECT_EQ(e.dwDataLength, 8u);

  Bytes buffer(12, 0xEE);
  e = {0, 3, buffer.data()};  // room for three
  ASSERT_EQ(files.STDFUFILES_GetImageElement(h, 0, &e), STDFUFILES_NOERROR);
  // Only the three bytes that fit are copied, and dwDataLength is cut to three.
  EXPECT_EQ(buffer, (Bytes{0x10, 0x11, 0x12, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
  EXPECT_EQ(e.dwDataLength, 3u);

  e = {0, 12, buffer.data()};  // more room than bytes
  ASSERT_EQ(files.STDFUFILES_GetImageElement(h, 0, &e), STDFUFILES_NOERROR);
  // dwDataLength is set back to the 8 bytes there are; buffer[8] keeps 0xEE.
  EXPECT_EQ(e.dwDataLength, 8u);
  EXPECT_EQ(buffer[7], 0x17);
  EXPECT_EQ(buffer[8], 0xEE);

  // GetImageSize counts data bytes only.
  EXPECT_EQ(files.STDFUFILES_GetImageSize(h), 8u);
  DWORD nb = 0;
  EXPECT_EQ(files.STDFUFILES_GetImageNbElement(h, &nb), STDFUFILES_NOERROR);
  EXPECT_EQ(nb, 1u);
  EXPECT_EQ(files.STDFUFILES_GetImageElement(h, 1, &e), STDFUFILES_BADPARAMETER);
}

TEST_F(FilesTest, DuplicatesAreIndependentAndDestroyClearsTheHandle) {
  HANDLE h = Add({3, "orig", {{0x100, {1, 2}}}});
  HANDLE copy = 0;
  // The duplicate must not share name or element bytes with the original.
  ASSERT_EQ(files.STDFUFILES_DuplicateImage(h, &copy), STDFUFILES_NOERROR);
  EXPECT_NE(copy, h);
  ASSERT_EQ(files.STDFUFILES_SetImageName(h, "renamed"), STDFUFILES_NOERROR);
  files.FindImage(h)->elements[0].data[0] = 9;
  EXPECT_EQ(files.FindImage(copy)->name, "orig");
  EXPECT_EQ(files.FindImage(copy)->elements[0].data[0], 1);
  BYTE alt = 0;
  EXPECT_EQ(files.STDFUFILES_GetImageAlternate(copy, &alt), STDFUFILES_NOERROR);
  EXPECT_EQ(alt, 3);

  // An operation holding the image keeps it past the caller's release.
  const auto held = files.FindImage(h);
  const HANDLE old = h;
  ASSERT_EQ(files.STDFUFILES_DestroyImage(&h), STDFUFILES_NOERROR);
  EXPECT_EQ(h, kNoHandle);
  EXPECT_EQ(held->name, "renamed");
  HANDLE again = old;
  // A second destroy of the same id is refused, and the caller's variable is left unchanged.
  EXPECT_EQ(files.STDFUFILES_DestroyImage(&again), STDFUFILES_BADPARAMETER);
  EXPECT_EQ(again, old);
}

TEST_F(FilesTest, BadHandlesAndNullPointersAreRefused) {
  const auto p = path / "f.dfu";
  ASSERT_EQ(Write(p, SampleImages()), STDFUFILES_NOERROR);
  HANDLE read_file = 0, write_file = 0, image = Add({0, "", {{0, {1}}}}), stale = Add({});
  WORD w = 0;
  BYTE b = 0, nb = 0;
  DWORD d = 0;
  ASSERT_EQ(files.STDFUFILES_OpenExistingDFUFile(p.c_str(), &read_file, &w, &w, &w, &nb), STDFUFILES_NOERROR);
  ASSERT_EQ(files.STDFUFILES_CreateNewDFUFile((path / "g.dfu").c_str(), &write_file, 1, 2, 3), STDFUFILES_NOERROR);
  ASSERT_EQ(files.STDFUFILES_DestroyImage(&stale), STDFUFILES_NOERROR);
  stale = image + 1;  // the destroyed one (ids count up)
  TMappingsector sector{0, 0, 0, 16, BIT_READABLE, 0};
  TMapping map{0, "m", 1, &sector};
  DFUIMAGEELEMENT e{};

  // Not images: 0, a destroyed id, a made-up id, and file handles.
  for (HANDLE bad : {HANDLE{0}, stale, HANDLE{0x12345678}, read_file, write_file, HANDLE{0xFFFFFFFF}}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(files.STDFUFILES_GetImageAlternate(bad, &b), STDFUFILES_BADPARAMETER);
    EXPECT_EQ(files.STDFUFILES_SetImageName(bad, "n"), STDFUFILES_BADPARAMETER);
    // GetImageSize has no error code; 0 marks a bad handle.
    EXPECT_EQ(files.STDFUFILES_GetImageSize(bad), 0u);
    EXPECT_EQ(files.STDFUFILES_GetImageNbElement(bad, &d), STDFUFILES_BADPARAMETER);
    EXPECT_EQ(files.STDFUFILES_GetImageElement(bad, 0, &e), STDFUFILES_BADPARAMETER);
    HANDLE out = 0, victim = bad;
    EXPECT_EQ(files.STDFUFILES_DuplicateImage(bad, &out), STDFUFILES_BADPARAMETER);
    EXPECT_EQ(files.STDFUFILES_DestroyImage(&victim), STDFUFILES_BADPARAMETER);
    EXPECT_EQ(files.STDFUFILES_FilterImageForOperation(bad, &map, OPERATION_UPLOAD, 1), STDFUFILES_BADPARAMETER);
    EXPECT_EQ(files.STDFUFILES_AppendImageToDFUFile(write_file, bad), STDFUFILES_BADPARAMETER);
    // FindImage returns nullptr for every non-image handle.
    EXPECT_EQ(files.FindImage(bad), nullptr);
  }
  // Not files: 0, a made-up id, an image handle; and each kind where the other is wanted.
  for (HANDLE bad : {HANDLE{0}, HANDLE{0x12345678}, image}) {
    SCOPED_TRACE(bad);
    HANDLE out = 0;
    EXPECT_EQ(files.STDFUFILES_ReadImageFromDFUFile(bad, 0, &out), STDFUFILES_BADPARAMETER);
    EXPECT_EQ(files.STDFUFILES_AppendImageToDFUFile(bad, image), STDFUFILES_BADPARAMETER);
    EXPECT_EQ(files.STDFUFILES_CloseDFUFile(bad), STDFUFILES_BADPARAMETER);
  }
  HANDLE out = 0;
  EXPECT_EQ(files.STDFUFILES_ReadImageFromDFUFile(write_file, 0, &out), STDFUFILES_BADPARAMETER);
  EXPECT_EQ(files.STDFUFILES_AppendImageToDFUFile(read_file, image), STDFUFILES_BADPARAMETER);
  // read_file holds the four sample images, so 4 is one past the last rank.
  for (int rank : {-1, 4, 1000}) EXPECT_EQ(files.STDFUFILES_ReadImageFromDFUFile(read_file, rank, &out), STDFUFILES_BADPARAMETER);

  // Null out-pointers and names.
  EXPECT_EQ(files.STDFUFILES_OpenExistingDFUFile(nullptr, &out, &w, &w, &w, &nb), STDFUFILES_BADPARAMETER);
  EXPECT_EQ(files.STDFUFILES_OpenExistingDFUFile(p.c_str(), nullptr, &w, &w, &w, &nb), STDFUFILES_BADPARAMETER);
  EXPECT_EQ(files.STDFUFILES_OpenExistingDFUFile(p.c_str(), &out, &w, &w, &w, nullptr), STDFUFILES_BADPARAMETER);
  EXPECT_EQ(files.STDFUFILES_ReadImageFromDFUFile(read_file, 0, nullptr), STDFUFILES_BADPARAMETER);
  EXPECT_EQ(files.STDFUFILES_CreateNewDFUFile(nullptr, &out, 1, 2, 3), STDFUFILES_BADPARAMETER);
  EXPECT_EQ(files.STDFUFILES_CreateNewDFUFile((path / "h.dfu").c_str(), nullptr, 1, 2, 3), STDFUFILES_BADPARAMETER);
  EXPECT_EQ(files.STDFUFILES_GetImageAlternate(image, nullptr), STDFUFILES_BADPARAMETER);
  EXPECT_EQ(files.STDFUFILES_SetImageName(image, nullptr), STDFUFILES_BADPARAMETER);
  EXPECT_EQ(files.STDFUFILES_GetImageNbElement(image, nullptr), STDFUFILES_BADPARAMETER);
  EXPECT_EQ(files.STDFUFILES_GetImageElement(image, 0, nullptr), STDFUFILES_BADPARAMETER);
  EXPECT_EQ(files.STDFUFILES_DuplicateImage(image, nullptr), STDFUFILES_BADPARAMETER);
  EXPECT_EQ(files.STDFUFILES_DestroyImage(nullptr), STDFUFILES_BADPARAMETER);
  EXPECT_EQ(files.STDFUFILES_CreateImageFromMapping(nullptr, &map), STDFUFILES_BADPARAMETER);
  EXPECT_EQ(files.STDFUFILES_CreateImageFromMapping(&out, nullptr), STDFUFILES_BADPARAMETER);
  EXPECT_EQ(files.STDFUFILES_FilterImageForOperation(image, nullptr, OPERATION_UPLOAD, 1), STDFUFILES_BADPARAMETER);
  // A null image gets no handle.
  EXPECT_EQ(files.AddImage(nullptr), kNoHandle);

  // Closed files are stale too.
  ASSERT_EQ(files.STDFUFILES_CloseDFUFile(read_file), STDFUFILES_NOERROR);
  // A closed file's handle is refused like one never issued.
  EXPECT_EQ(files.STDFUFILES_CloseDFUFile(read_file), STDFUFILES_BADPARAMETER);
  EXPECT_EQ(files.STDFUFILES_ReadImageFromDFUFile(read_file, 0, &out), STDFUFILES_BADPARAMETER);
  ASSERT_EQ(files.STDFUFILES_CloseDFUFile(write_file), STDFUFILES_NOERROR);
  EXPECT_EQ(files.STDFUFILES_AppendImageToDFUFile(write_file, image), STDFUFILES_BADPARAMETER);
}

}  // namespace
}  // namespace oskadi::dfuse
