#include "dfuse/file/files.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "dfuse/file/file_format.h"
#include "dfuse/result_codes.h"
#include "platform/atomic_file.h"
#include "platform/read_file.h"

namespace oskadi::dfuse {

// An open DfuSe file: either one read in whole at opening, or one being made,
// whose targets are collected until it is closed.
struct DfuFile {
  // Read.
  DfuFileContents contents;
  // Made.
  std::unique_ptr<platform::AtomicFileWriter> writer;
  WORD vid = 0, pid = 0, bcd = 0;
  std::vector<std::vector<BYTE>> targets;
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
constexpr std::uint64_t kAddressSpace = std::uint64_t{1} << 32;

struct Sector {
  std::uint64_t start;
  std::uint64_t end;
  BYTE type;
};

// The map's sectors in address order, or nothing when the map itself is not
// sound (a sector past 4 GiB, or two sectors over the same bytes).
std::optional<std::vector<Sector>> SortedSectors(const TMapping& m) {
  std::vector<Sector> sectors;
  sectors.reserve(m.NbSectors);
  for (DWORD i = 0; i < m.NbSectors; ++i) {
    const auto& s = m.pSectors[i];
    const std::uint64_t end = std::uint64_t{s.dwStartAddress} + s.dwSectorSize;
    if (end > kAddressSpace) return std::nullopt;
    if (s.dwSectorSize != 0) sectors.push_back({s.dwStartAddress, end, s.bSectorType});
  }
  std::sort(sectors.begin(), sectors.end(), [](const Sector& a, const Sector& b) { return a.start < b.start; });
  for (std::size_t i = 1; i < sectors.size(); ++i)
    if (sectors[i].start < sectors[i - 1].end) return std::nullopt;
  return sectors;
}

bool MappingUsable(const TMapping* m) { return m != nullptr && (m->NbSectors == 0 || m->pSectors != nullptr); }

BYTE RightFor(DWORD operation) {
  switch (operation) {
    case OPERATION_UPLOAD: return BIT_READABLE;
    case OPERATION_ERASE: return BIT_ERASABLE;
    case OPERATION_UPGRADE: return BIT_WRITEABLE;
    default: return 0;
  }
}

// The fitting itself, on a copy of the elements; see the header for the rules.
DWORD FitElements(const Image& image, const std::vector<Sector>& sectors, BYTE right, bool whole_sectors,
                  std::vector<ImageElement>& out) {
  const bool strict = image.origin != ImageOrigin::kMapping;
  std::vector<const ImageElement*> order;
  for (const auto& e : image.elements)
    if (!e.data.empty()) order.push_back(&e);
  std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->address < b->address; });

  std::vector<ImageElement> pieces;
  std::map<std::size_t, ImageElement> whole;  // by sector index
  std::size_t si = 0;
  for (const ImageElement* e : order) {
    std::uint64_t at = e->address;
    const std::uint64_t end = at + e->data.size();
    while (si < sectors.size() && sectors[si].end <= at) ++si;
    std::size_t k = si;  // elements do not overlap, but the next may start in this sector
    while (at < end) {
      while (k < sectors.size() && sectors[k].end <= at) ++k;
      if (k == sectors.size() || sectors[k].start > at) {
        // Bytes in no sector at all.
        if (strict) return STDFUFILES_BADADDRESSRANGE;
        at = k == sectors.size() ? end : std::min(end, sectors[k].start);
        continue;
      }
      const Sector& s = sectors[k];
      const std::uint64_t piece_end = std::min(end, s.end);
      if ((s.type & right) == 0) {
        if (strict) return STDFUFILES_BADADDRESSRANGE;
      } else {
        const BYTE* from = e->data.data() + (at - e->address);
        const std::size_t n = static_cast<std::size_t>(piece_end - at);
        if (whole_sectors) {
          auto [it, fresh] = whole.try_emplace(k);
          if (fresh) {
            it->second.address = static_cast<DWORD>(s.start);
            it->second.data.assign(static_cast<std::size_t>(s.end - s.start), 0);
          }
          std::memcpy(it->second.data.data() + (at - s.start), from, n);
        } else {
          pieces.push_back({static_cast<DWORD>(at), std::vector<BYTE>(from, from + n)});
        }
      }
      at = piece_end;
    }
  }
  if (whole_sectors) {
    pieces.clear();
    for (auto& [index, element] : whole) pieces.push_back(std::move(element));
  }
  out = std::move(pieces);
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

DWORD TDfuseFiles::OpenDFUFileFromMemory(std::span<const BYTE> bytes, HANDLE* phFile, WORD* pVid, WORD* pPid,
                                         WORD* pBcd, BYTE* pNbImages) {
  if (!phFile || !pVid || !pPid || !pBcd || !pNbImages) return STDFUFILES_BADPARAMETER;
  *phFile = kNoHandle;
  try {
    auto file = std::make_shared<DfuFile>();
    if (const DWORD rc = DecodeDfuFile(bytes, file->contents); rc != STDFUFILES_NOERROR) return rc;
    *pVid = file->contents.vid;
    *pPid = file->contents.pid;
    *pBcd = file->contents.bcd;
    *pNbImages = static_cast<BYTE>(file->contents.images.size());
    *phFile = files_.Add(std::move(file));
    return STDFUFILES_NOERROR;
  } catch (const std::bad_alloc&) {
    return STDFUFILES_UNEXPECTEDERROR;
  }
}

DWORD TDfuseFiles::STDFUFILES_OpenExistingDFUFile(const char* szFileName, HANDLE* phFile, WORD* pVid, WORD* pPid,
                                                  WORD* pBcd, BYTE* pNbImages) {
  if (!szFileName || !phFile || !pVid || !pPid || !pBcd || !pNbImages) return STDFUFILES_BADPARAMETER;
  *phFile = kNoHandle;
  const std::filesystem::path path(szFileName);
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (!ec && size > kMaxDfuFileSize) return STDFUFILES_BADFORMAT;
  std::vector<BYTE> bytes;
  try {
    bytes = platform::ReadWholeFile(path, kMaxDfuFileSize);
  } catch (const std::exception& e) {
    return Note(STDFUFILES_UNABLETOOPENFILE, e.what());
  }
  return Note(OpenDFUFileFromMemory(bytes, phFile, pVid, pPid, pBcd, pNbImages));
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
    std::vector<BYTE> bytes;
    if (const DWORD rc = EncodeDfuFile(file->vid, file->pid, file->bcd, file->targets, bytes);
        rc != STDFUFILES_NOERROR)
      return Note(rc);
    file->writer->Write(bytes.data(), bytes.size());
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
    file->writer = std::make_unique<platform::AtomicFileWriter>(std::filesystem::path(szFileName));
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
    std::vector<BYTE> target;
    if (const DWORD rc = EncodeTarget(*image, target); rc != STDFUFILES_NOERROR) return rc;
    if (file->body_size + target.size() > 0xFFFFFFFF) return STDFUFILES_BADFORMAT;
    file->body_size += target.size();
    file->targets.push_back(std::move(target));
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
  for (const auto& e : image->elements) size += e.data.size();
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
    pElement->dwDataLength = static_cast<DWORD>(e.data.size());
    return STDFUFILES_NOERROR;
  }
  const std::size_t n = std::min<std::size_t>(pElement->dwDataLength, e.data.size());
  if (n != 0) std::memcpy(pElement->Data, e.data.data(), n);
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
  const auto sorted = SortedSectors(*pMapping);
  if (!sorted) return STDFUFILES_BADADDRESSRANGE;
  std::uint64_t total = 0;
  for (const auto& s : *sorted) total += s.end - s.start;
  if (total > 0xFFFFFFFF) return STDFUFILES_BADADDRESSRANGE;
  try {
    auto image = std::make_shared<Image>();
    image->alternate = pMapping->nAlternate;
    image->name.assign(pMapping->Name, strnlen(pMapping->Name, sizeof pMapping->Name));
    image->origin = ImageOrigin::kMapping;
    image->elements.reserve(pMapping->NbSectors);
    for (DWORD i = 0; i < pMapping->NbSectors; ++i) {
      const auto& s = pMapping->pSectors[i];
      image->elements.push_back({s.dwStartAddress, std::vector<BYTE>(s.dwSectorSize, 0)});
    }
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
  const auto sectors = SortedSectors(*pMapping);
  if (!sectors) return STDFUFILES_BADADDRESSRANGE;
  if (const DWORD rc = CheckElementRanges(image->elements); rc != STDFUFILES_NOERROR) return rc;
  const bool whole_sectors = !bTruncateLeadFF && Operation != OPERATION_UPGRADE;
  try {
    std::vector<ImageElement> fitted;
    if (const DWORD rc = FitElements(*image, *sectors, right, whole_sectors, fitted); rc != STDFUFILES_NOERROR)
      return rc;
    image->elements = std::move(fitted);
  } catch (const std::bad_alloc&) {
    return STDFUFILES_UNEXPECTEDERROR;
  }
  return STDFUFILES_NOERROR;
}

}  // namespace oskadi::dfuse
