#include "dfuse/file/files.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "dfuse/file/file_format.h"
#include "dfuse/file/image_spool.h"
#include "dfuse/plan.h"
#include "dfuse/result_codes.h"
#include "platform/atomic_file.h"
#include "platform/text.h"

namespace oskadi::dfuse {

// An open DfuSe file: either one read in whole at opening, or one being made,
// whose targets are collected until it is closed.
struct DfuFile {
  // Read.
  DfuFileContents contents;
  // Made.
  std::unique_ptr<platform::AtomicFileWriter> writer;
  WORD vid = 0, pid = 0, bcd = 0;
  // Each target as appended: its layout and a copy of its image, whose
  // bytes (held, spooled or not read, as zeros) are written at the close.
  std::vector<std::pair<TargetLayout, std::shared_ptr<const Image>>> targets;
  std::uint64_t body_size = sizeof(wire::Prefix);
  std::mutex mutex;  // guards the made file's targets
};

namespace {

// Why the last file call of this thread failed, in the system's words.
thread_local std::string t_last_error;

DWORD Note(DWORD code, std::string text = {}) {
  t_last_error = std::move(text);
  return code;
}

// Distinct bases, so a file handle passed as an image (or the reverse) finds nothing.
constexpr HANDLE kFirstImageHandle = 0x49000001;
constexpr HANDLE kFirstFileHandle = 0x46000001;

// Where element `rank` of a spooled image starts in its spool.
std::uint64_t SpoolOffset(const Image& image, std::size_t rank) {
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < rank; ++i) offset += image.elements[i].Size();
  return offset;
}

// Element `rank`'s bytes in pieces: those held or spooled, then zeros for
// what was not read.
void ElementBytes(const Image& image, std::size_t rank, const std::function<void(std::span<const BYTE>)>& piece) {
  static const std::vector<BYTE> zeros(std::size_t{1} << 16);
  const ImageElement& e = image.elements[rank];
  std::uint64_t done = 0;
  const std::span<const BYTE> held = e.Bytes();
  if (!held.empty() || !image.spool) {
    if (!held.empty()) piece(held.first(std::min<std::size_t>(held.size(), e.Size())));
    done = std::min<std::size_t>(held.size(), e.Size());
  } else {
    const std::uint64_t offset = SpoolOffset(image, rank);
    const std::uint64_t spooled = image.spool->Size();
    const std::uint64_t have = offset >= spooled ? 0 : std::min<std::uint64_t>(spooled - offset, e.Size());
    std::vector<BYTE> buffer(static_cast<std::size_t>(std::min<std::uint64_t>(have, std::uint64_t{1} << 20)));
    while (done < have) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(have - done, buffer.size()));
      image.spool->ReadAt(offset + done, std::span<BYTE>(buffer.data(), n));
      piece(std::span<const BYTE>(buffer.data(), n));
      done += n;
    }
  }
  for (; done < e.Size(); done += std::min<std::uint64_t>(e.Size() - done, zeros.size()))
    piece(std::span<const BYTE>(zeros.data(), static_cast<std::size_t>(std::min<std::uint64_t>(e.Size() - done, zeros.size()))));
}

bool MappingUsable(const TMapping* m) { return m != nullptr && (m->NbSectors == 0 || m->pSectors != nullptr); }

// The fitting itself, into new elements; see the header for the rules.
// Bytes a map-made element has not read yet stay unheld in the copy: a
// backup or an erase of a large map allocates nothing here. Only an upgrade,
// which sends every byte, gets them as the zeros they stand for. A piece
// whose bytes are all held borrows them instead of copying: an element's own
// bytes move to a lender its pieces share, so the image is never held twice.
// `image` loses the bytes it lent (its elements are replaced next).
DWORD FitElements(Image& image, const SectorMap& map, BYTE right, bool whole_sectors,
                  std::vector<ImageElement>& out) {
  // A map's own image may lose what the operation cannot touch; a file's may not.
  const Outside outside = image.origin == ImageOrigin::kMapping ? Outside::kSkip : Outside::kRefuse;
  const Plan plan = WalkImage(map, image.elements, right, outside);
  if (!plan.Ok()) return STDFUFILES_BADADDRESSRANGE;
  const bool hold_all = right == BIT_WRITEABLE;
  std::vector<ImageElement> fitted;
  if (whole_sectors) {
    fitted.reserve(plan.sectors.size());
    for (const PlannedSector& s : plan.sectors) {
      ImageElement whole{s.sector.address, {}, s.sector.size};
      for (const Piece& p : plan.PiecesIn(s)) {
        const auto bytes = BytesOf(p, image.elements);
        if (bytes.empty()) continue;
        whole.data.resize(s.sector.size, 0);
        std::copy(bytes.begin(), bytes.end(), whole.data.begin() + (p.address - s.sector.address));
      }
      if (hold_all) whole.data.resize(s.sector.size, 0);
      if (whole.Held()) whole.claimed = 0;
      fitted.push_back(std::move(whole));
    }
    out = std::move(fitted);
    return STDFUFILES_NOERROR;
  }
  fitted.reserve(plan.pieces.size());
  // Per element: who lends its pieces their bytes. An element's own bytes
  // move there only once nothing can fail: a moved vector keeps its buffer,
  // so the pieces' spans taken before stay good.
  std::vector<std::shared_ptr<std::vector<BYTE>>> takers(image.elements.size());
  for (const Piece& p : plan.pieces) {
    const ImageElement& e = image.elements[p.element];
    const auto bytes = BytesOf(p, image.elements);
    if (bytes.size() == p.size && p.size != 0) {
      ImageElement piece{p.address, {}, 0};
      piece.lent = bytes;
      if (e.Lent()) {
        piece.lender = e.lender;
      } else {
        if (!takers[p.element]) takers[p.element] = std::make_shared<std::vector<BYTE>>();
        piece.lender = takers[p.element];
      }
      fitted.push_back(std::move(piece));
      continue;
    }
    ImageElement piece{p.address, std::vector<BYTE>(bytes.begin(), bytes.end()), p.size};
    if (hold_all) piece.data.resize(p.size, 0);
    if (piece.Held()) piece.claimed = 0;
    fitted.push_back(std::move(piece));
  }
  for (std::size_t i = 0; i < takers.size(); ++i)
    if (takers[i]) *takers[i] = std::move(image.elements[i].data);
  out = std::move(fitted);
  return STDFUFILES_NOERROR;
}

}  // namespace

TDfuseFiles::TDfuseFiles() : images_(kFirstImageHandle), files_(kFirstFileHandle) {}
TDfuseFiles::~TDfuseFiles() = default;

std::string TDfuseFiles::LastErrorText() const { return t_last_error; }

std::shared_ptr<Image> TDfuseFiles::FindImage(HANDLE hImage) const { return images_.Get(hImage); }

HANDLE TDfuseFiles::AddImage(std::shared_ptr<Image> image) {
  return image ? images_.Add(std::move(image)) : kNoHandle;
}

DWORD TDfuseFiles::Opened(std::shared_ptr<DfuFile> file, HANDLE* phFile, WORD* pVid, WORD* pPid, WORD* pBcd,
                          BYTE* pNbImages) {
  *pVid = file->contents.vid;
  *pPid = file->contents.pid;
  *pBcd = file->contents.bcd;
  *pNbImages = static_cast<BYTE>(file->contents.images.size());
  *phFile = files_.Add(std::move(file));
  return STDFUFILES_NOERROR;
}

DWORD TDfuseFiles::OpenDFUFileFromMemory(std::span<const BYTE> bytes, HANDLE* phFile, WORD* pVid, WORD* pPid,
                                         WORD* pBcd, BYTE* pNbImages) {
  if (!phFile || !pVid || !pPid || !pBcd || !pNbImages) return STDFUFILES_BADPARAMETER;
  *phFile = kNoHandle;
  try {
    auto file = std::make_shared<DfuFile>();
    if (const DWORD rc = DecodeDfuFile(bytes, file->contents); rc != STDFUFILES_NOERROR) return rc;
    return Opened(std::move(file), phFile, pVid, pPid, pBcd, pNbImages);
  } catch (const std::bad_alloc&) {
    return STDFUFILES_UNEXPECTEDERROR;
  }
}

DWORD TDfuseFiles::STDFUFILES_OpenExistingDFUFile(const char* szFileName, HANDLE* phFile, WORD* pVid, WORD* pPid,
                                                  WORD* pBcd, BYTE* pNbImages) {
  if (!szFileName || !phFile || !pVid || !pPid || !pBcd || !pNbImages) return STDFUFILES_BADPARAMETER;
  *phFile = kNoHandle;
  const std::filesystem::path path = platform::PathFromUtf8(szFileName);
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (!ec && size > kMaxDfuFileSize) return Note(STDFUFILES_BADFORMAT);
  try {
    // Decoded as it is read: the file's bytes are never held beside its images.
    TDfuFileDecoder decoder(TDfuFileDecoder::Mode::kKeepData, ec ? 0 : size);
    std::string why;
    if (ReadDfuFile(path, decoder, &why) != STDFUFILES_NOERROR) return Note(STDFUFILES_UNABLETOOPENFILE, why);
    auto file = std::make_shared<DfuFile>();
    if (const DWORD rc = decoder.Take(file->contents); rc != STDFUFILES_NOERROR) return Note(rc);
    return Note(Opened(std::move(file), phFile, pVid, pPid, pBcd, pNbImages));
  } catch (const std::bad_alloc&) {
    return Note(STDFUFILES_UNEXPECTEDERROR);
  }
}

DWORD TDfuseFiles::STDFUFILES_ReadImageFromDFUFile(HANDLE hFile, int Rank, HANDLE* phImage) {
  if (!phImage) return STDFUFILES_BADPARAMETER;
  const auto file = files_.Get(hFile);
  if (!file || file->writer) return STDFUFILES_BADPARAMETER;
  const auto& images = file->contents.images;
  if (Rank < 0 || static_cast<std::size_t>(Rank) >= images.size()) return STDFUFILES_BADPARAMETER;
  try {
    *phImage = images_.Add(std::make_shared<Image>(images[static_cast<std::size_t>(Rank)]));
  } catch (const std::bad_alloc&) {
    return STDFUFILES_UNEXPECTEDERROR;
  }
  return STDFUFILES_NOERROR;
}

DWORD TDfuseFiles::STDFUFILES_CloseDFUFile(HANDLE hFile) {
  const auto file = files_.Remove(hFile);
  if (!file) return STDFUFILES_BADPARAMETER;
  std::lock_guard lock(file->mutex);
  if (!file->writer) return Note(STDFUFILES_NOERROR);
  try {
    std::vector<TargetLayout> layouts;
    for (const auto& t : file->targets) layouts.push_back(t.first);
    if (const DWORD rc = TDfuFileWriter::Check(layouts); rc != STDFUFILES_NOERROR) return Note(rc);
    // Written as it is read: a spooled image's bytes never all sit in memory.
    platform::AtomicFileWriter& out = *file->writer;
    TDfuFileWriter writer(file->vid, file->pid, file->bcd, std::move(layouts),
                          [&out](std::span<const BYTE> bytes) { out.Write(bytes.data(), bytes.size()); });
    for (const auto& t : file->targets)
      for (std::size_t i = 0; i < t.second->elements.size(); ++i)
        ElementBytes(*t.second, i, [&](std::span<const BYTE> piece) { writer.Data(piece); });
    writer.Finish();
    file->writer->Commit();
    return Note(STDFUFILES_NOERROR);
  } catch (const std::exception& e) {
    // The writer removes what it wrote when it goes with the file record.
    return Note(STDFUFILES_FILEGENERALERROR, e.what());
  }
}

DWORD TDfuseFiles::STDFUFILES_CreateNewDFUFile(const char* szFileName, HANDLE* phFile, WORD Vid, WORD Pid,
                                               WORD Bcd) {
  if (!szFileName || !phFile) return STDFUFILES_BADPARAMETER;
  *phFile = kNoHandle;
  if (*szFileName == '\0') return Note(STDFUFILES_UNABLETOOPENFILE);
  auto file = std::make_shared<DfuFile>();
  try {
    file->writer = std::make_unique<platform::AtomicFileWriter>(platform::PathFromUtf8(szFileName));
  } catch (const std::exception& e) {
    return Note(STDFUFILES_UNABLETOOPENFILE, e.what());
  }
  Note(STDFUFILES_NOERROR);
  file->vid = Vid;
  file->pid = Pid;
  file->bcd = Bcd;
  *phFile = files_.Add(std::move(file));
  return STDFUFILES_NOERROR;
}

DWORD TDfuseFiles::STDFUFILES_AppendImageToDFUFile(HANDLE hFile, HANDLE hImage) {
  const auto file = files_.Get(hFile);
  const auto image = images_.Get(hImage);
  if (!file || !file->writer || !image) return STDFUFILES_BADPARAMETER;
  std::lock_guard lock(file->mutex);
  if (file->targets.size() >= wire::kMaxTargets) return STDFUFILES_BADFORMAT;
  try {
    TargetLayout layout{image->alternate, image->name, {}};
    std::uint64_t size = sizeof(wire::TargetPrefix);
    for (const auto& e : image->elements) {
      layout.elements.push_back(e.Range());
      size += sizeof(wire::ElementHeader) + e.Size();
    }
    if (const DWORD rc = TDfuFileWriter::Check(std::span(&layout, 1)); rc != STDFUFILES_NOERROR) return rc;
    if (file->body_size + size > 0xFFFFFFFF) return STDFUFILES_BADFORMAT;
    file->body_size += size;
    // As it stands now: later changes to the image do not reach the file.
    file->targets.emplace_back(std::move(layout), std::make_shared<const Image>(*image));
  } catch (const std::bad_alloc&) {
    return STDFUFILES_UNEXPECTEDERROR;
  }
  return STDFUFILES_NOERROR;
}

DWORD TDfuseFiles::STDFUFILES_GetImageAlternate(HANDLE hImage, BYTE* pAlternate) {
  const auto image = images_.Get(hImage);
  if (!image || !pAlternate) return STDFUFILES_BADPARAMETER;
  *pAlternate = image->alternate;
  return STDFUFILES_NOERROR;
}

DWORD TDfuseFiles::STDFUFILES_SetImageName(HANDLE hImage, const char* Name) {
  const auto image = images_.Get(hImage);
  if (!image || !Name) return STDFUFILES_BADPARAMETER;
  image->name = Name;
  return STDFUFILES_NOERROR;
}

DWORD TDfuseFiles::STDFUFILES_GetImageSize(HANDLE hImage) {
  const auto image = images_.Get(hImage);
  if (!image) return 0;
  std::uint64_t size = 0;
  for (const auto& e : image->elements) size += e.Size();
  return static_cast<DWORD>(std::min<std::uint64_t>(size, 0xFFFFFFFF));
}

DWORD TDfuseFiles::STDFUFILES_GetImageNbElement(HANDLE hImage, DWORD* pNbElements) {
  const auto image = images_.Get(hImage);
  if (!image || !pNbElements) return STDFUFILES_BADPARAMETER;
  *pNbElements = static_cast<DWORD>(image->elements.size());
  return STDFUFILES_NOERROR;
}

DWORD TDfuseFiles::STDFUFILES_GetImageElement(HANDLE hImage, DWORD dwRank, DFUIMAGEELEMENT* pElement) {
  const auto image = images_.Get(hImage);
  if (!image || !pElement || dwRank >= image->elements.size()) return STDFUFILES_BADPARAMETER;
  const auto& e = image->elements[dwRank];
  pElement->dwAddress = e.address;
  if (pElement->Data == nullptr) {
    pElement->dwDataLength = static_cast<DWORD>(e.Size());
    return STDFUFILES_NOERROR;
  }
  const std::size_t n = std::min<std::size_t>(pElement->dwDataLength, e.Size());
  std::size_t copied = 0;
  try {
    ElementBytes(*image, dwRank, [&](std::span<const BYTE> piece) {
      const std::size_t k = std::min(piece.size(), n - copied);
      if (k != 0) std::memcpy(pElement->Data + copied, piece.data(), k);
      copied += k;
    });
  } catch (const std::exception& e) {
    return Note(STDFUFILES_FILEGENERALERROR, e.what());
  }
  pElement->dwDataLength = static_cast<DWORD>(n);
  return STDFUFILES_NOERROR;
}

DWORD TDfuseFiles::STDFUFILES_DuplicateImage(HANDLE hSource, HANDLE* phDest) {
  const auto image = images_.Get(hSource);
  if (!image || !phDest) return STDFUFILES_BADPARAMETER;
  try {
    *phDest = images_.Add(std::make_shared<Image>(*image));
  } catch (const std::bad_alloc&) {
    return STDFUFILES_UNEXPECTEDERROR;
  }
  return STDFUFILES_NOERROR;
}

DWORD TDfuseFiles::STDFUFILES_DestroyImage(HANDLE* phImage) {
  if (!phImage || !images_.Remove(*phImage)) return STDFUFILES_BADPARAMETER;
  *phImage = kNoHandle;
  return STDFUFILES_NOERROR;
}

DWORD TDfuseFiles::STDFUFILES_CreateImageFromMapping(HANDLE* phImage, PMAPPING pMapping) {
  if (!phImage || !MappingUsable(pMapping)) return STDFUFILES_BADPARAMETER;
  try {
    const std::vector<Sector> sectors = SectorsOf(*pMapping);
    if (!SectorMap::Make(sectors)) return STDFUFILES_BADADDRESSRANGE;
    std::uint64_t total = 0;
    for (const auto& s : sectors) total += s.size;
    if (total > 0xFFFFFFFF) return STDFUFILES_BADADDRESSRANGE;
    auto image = std::make_shared<Image>();
    image->alternate = pMapping->nAlternate;
    image->name.assign(pMapping->Name, strnlen(pMapping->Name, sizeof pMapping->Name));
    image->origin = ImageOrigin::kMapping;
    image->spool = std::make_shared<FileSpool>();  // a file only once the device is read into it
    image->elements.reserve(sectors.size());
    // Nothing is allocated for the sectors: their bytes come when the device is read.
    for (const auto& s : sectors) image->elements.push_back({s.address, {}, s.size});
    *phImage = images_.Add(std::move(image));
  } catch (const std::bad_alloc&) {
    return STDFUFILES_UNEXPECTEDERROR;
  }
  return STDFUFILES_NOERROR;
}

DWORD TDfuseFiles::STDFUFILES_FilterImageForOperation(HANDLE hImage, PMAPPING pMapping, DWORD Operation,
                                                      BOOL bTruncateLeadFF) {
  const auto image = images_.Get(hImage);
  const BYTE right = RightFor(Operation);
  if (!image || !MappingUsable(pMapping) || right == 0) return STDFUFILES_BADPARAMETER;
  // An image for one alternate setting fitted to another's memory would land
  // in the wrong memory.
  if (image->alternate != pMapping->nAlternate) return STDFUFILES_BADPARAMETER;
  const bool whole_sectors = !bTruncateLeadFF && Operation != OPERATION_UPGRADE;
  try {
    const auto map = SectorMap::Make(SectorsOf(*pMapping));
    if (!map) return STDFUFILES_BADADDRESSRANGE;
    std::vector<ImageElement> fitted;
    if (const DWORD rc = FitElements(*image, *map, right, whole_sectors, fitted); rc != STDFUFILES_NOERROR)
      return rc;
    image->elements = std::move(fitted);
  } catch (const std::bad_alloc&) {
    return STDFUFILES_UNEXPECTEDERROR;
  }
  return STDFUFILES_NOERROR;
}

}  // namespace oskadi::dfuse
