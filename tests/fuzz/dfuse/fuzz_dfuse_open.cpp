// Opens arbitrary bytes as a DfuSe file, reads every image and element, fits
// them to a small map, and checks that what was accepted writes back into a
// file that reads the same.
#include <cstdlib>
#include <span>
#include <vector>

#include "dfuse/file/file_check.h"
#include "dfuse/file/file_format.h"
#include "dfuse/file/files.h"
#include "dfuse/result_codes.h"

using namespace oskadi::dfuse;

namespace {
// A broken property aborts the process, which the fuzzer reports as a crash together with the
// input that caused it.
void Require(bool ok) {
  if (!ok) std::abort();
}


// The one decoder decides the same in either mode however the bytes come:
// structure only in two pieces, the data kept in three, and whole.
void CompareModes(const uint8_t* data, size_t size) {
  // The same bytes reach three decoders: scan gets them cut at a third, kept gets them in three
  // pieces cut at half of that third, and DecodeDfuFile gets them whole; for 10 bytes, cut is 3,
  // so scan sees 3 and 7 bytes and kept sees 1, 3 and 6.
  const std::span<const BYTE> bytes(data, size);
  TDfuFileDecoder scan;
  const size_t cut = size / 3;
  scan.Add(bytes.first(cut));
  scan.Add(bytes.subspan(cut));
  TDfuFileDecoder kept(TDfuFileDecoder::Mode::kKeepData);
  kept.Add(bytes.first(cut / 2));
  kept.Add(bytes.subspan(cut / 2, cut));
  kept.Add(bytes.subspan(cut / 2 + cut));
  DfuFileContents decoded, pieces;
  const DWORD rc = DecodeDfuFile(bytes, decoded);
  Require(scan.Structure() == rc);
  Require(kept.Take(pieces) == rc);
  // Only an accepted file has images to compare; on a failure, equal codes are all that is
  // required.
  if (rc != STDFUFILES_NOERROR) return;
  Require(scan.Targets().size() == decoded.images.size() && pieces.images.size() == decoded.images.size());
  for (size_t i = 0; i < decoded.images.size(); ++i) {
    const auto& t = scan.Targets()[i];
    const auto& image = decoded.images[i];
    Require(t.alternate == image.alternate && t.name == image.name && t.elements.size() == image.elements.size());
    Require(pieces.images[i].elements.size() == image.elements.size());
    for (size_t e = 0; e < t.elements.size(); ++e) {
      Require(t.elements[e].address == image.elements[e].address &&
              t.elements[e].size == image.elements[e].data.size());
      Require(pieces.images[i].elements[e].address == image.elements[e].address &&
              pieces.images[i].elements[e].data == image.elements[e].data);
    }
  }
}

void Exercise(const uint8_t* data, size_t size) {
  CompareModes(data, size);
  TDfuseFiles files;
  HANDLE file = 0;
  WORD vid = 0, pid = 0, bcd = 0;
  BYTE nb = 0;
  if (files.OpenDFUFileFromMemory({data, size}, &file, &vid, &pid, &bcd, &nb) != STDFUFILES_NOERROR) {
    // A refused file must leave no open handle behind.
    Require(file == kNoHandle);
    return;
  }
  // The three sectors the images are filtered against below; a filter may end in
  // STDFUFILES_BADADDRESSRANGE for addresses outside them, and that answer is accepted.
  TMappingsector sectors[] = {{0x08000000, 0, 0, 0x400, 7, 0}, {0x08000400, 0, 1, 0x800, 1, 0},
                              {0x1FFF7800, 0, 2, 0x10, 5, 0}};
  TMapping map{0, "Flash", 3, sectors};

  std::vector<std::vector<BYTE>> targets;
  for (int i = 0; i < nb; ++i) {
    HANDLE image = 0;
    Require(files.STDFUFILES_ReadImageFromDFUFile(file, i, &image) == STDFUFILES_NOERROR);
    DWORD count = 0;
    Require(files.STDFUFILES_GetImageNbElement(image, &count) == STDFUFILES_NOERROR);
    DWORD total = 0;
    for (DWORD e = 0; e < count; ++e) {
      DFUIMAGEELEMENT element{};
      Require(files.STDFUFILES_GetImageElement(image, e, &element) == STDFUFILES_NOERROR);
      // Each element is read twice: first with Data still null to learn its length, then into a
      // buffer of that length, and the second call must report the same length.
      std::vector<BYTE> buffer(element.dwDataLength);
      element.Data = buffer.data();
      Require(files.STDFUFILES_GetImageElement(image, e, &element) == STDFUFILES_NOERROR);
      Require(element.dwDataLength == buffer.size());
      total += element.dwDataLength;
    }
    // An image's size must be the sum of its element lengths.
    Require(files.STDFUFILES_GetImageSize(image) == total);
    targets.emplace_back();
    // Each image is encoded as it was read, so the file can be rebuilt once the loop ends.
    Require(EncodeTarget(*files.FindImage(image), targets.back()) == STDFUFILES_NOERROR);

    HANDLE copy = 0;
    Require(files.STDFUFILES_DuplicateImage(image, &copy) == STDFUFILES_NOERROR);
    // The filter works on a copy with the copy's alternate in the map; the operation argument
    // cycles 2, 3, 4 over the images (image 5 gets 2 + 5 % 3 = 4), and the last argument
    // alternates 0 and 1.
    map.nAlternate = files.FindImage(copy)->alternate;
    const DWORD rc = files.STDFUFILES_FilterImageForOperation(copy, &map, static_cast<DWORD>(2 + i % 3), i & 1);
    Require(rc == STDFUFILES_NOERROR || rc == STDFUFILES_BADADDRESSRANGE);
    // Destroying an image must also clear the caller's handle.
    Require(files.STDFUFILES_DestroyImage(&copy) == STDFUFILES_NOERROR && copy == kNoHandle);
    Require(files.STDFUFILES_DestroyImage(&image) == STDFUFILES_NOERROR);
  }
  Require(files.STDFUFILES_CloseDFUFile(file) == STDFUFILES_NOERROR);

  // Written again, the file reads as the same images, and a second writing
  // of that is byte-identical to the first.
  std::vector<BYTE> again;
  // The rebuilt file keeps the identity the open reported and the targets encoded from each image.
  Require(EncodeDfuFile(vid, pid, bcd, targets, again) == STDFUFILES_NOERROR);
  DfuFileContents first, second;
  // The open accepted this input, so the one-piece decoder must accept it too.
  Require(DecodeDfuFile({data, size}, first) == STDFUFILES_NOERROR);
  Require(DecodeDfuFile(again, second) == STDFUFILES_NOERROR);
  Require(first.images.size() == second.images.size());
  for (std::size_t i = 0; i < first.images.size(); ++i) {
    const auto &a = first.images[i], &b = second.images[i];
    Require(a.alternate == b.alternate && a.name == b.name && a.elements.size() == b.elements.size());
    for (std::size_t e = 0; e < a.elements.size(); ++e)
      Require(a.elements[e].address == b.elements[e].address && a.elements[e].data == b.elements[e].data);
  }
  // Encoding what was decoded from the rebuilt file must give exactly the same bytes, so encoding
  // is stable after one round.
  std::vector<std::vector<BYTE>> targets2;
  for (const auto& image : second.images) {
    targets2.emplace_back();
    Require(EncodeTarget(image, targets2.back()) == STDFUFILES_NOERROR);
  }
  std::vector<BYTE> third;
  Require(EncodeDfuFile(vid, pid, bcd, targets2, third) == STDFUFILES_NOERROR && third == again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Each input runs once as given.
  Exercise(data, size);
  // The fuzzer seldom hits a right CRC by chance: give it one, so the input
  // reaches the prefix, targets and elements.
  if (size >= 16) {
    // The last four bytes are overwritten with the CRC, low byte first: a CRC of 0x11223344 ends
    // the buffer with 44 33 22 11.
    std::vector<uint8_t> fixed(data, data + size);
    const DWORD crc = calculateCRC(fixed);
    for (int i = 0; i < 4; ++i) fixed[size - 4 + i] = static_cast<uint8_t>(crc >> (8 * i));
    Exercise(fixed.data(), fixed.size());
  }
  return 0;
}
