#pragma once
// DfuSe files and images (the STDFUFILES_* calls): reading and writing DfuSe
// files, images and their elements, images built from a memory map and fitted
// to it for an operation. Knows nothing of USB.
//
// Every call returns a result code and never throws. Images and files are
// 32-bit handles into tables owned here; a destroyed, stale or made-up handle,
// or a null out-pointer, gives STDFUFILES_BADPARAMETER.
#include <memory>
#include <span>
#include <string>

#include "dfuse/file/handle_table.h"
#include "dfuse/image.h"
#include "dfuse/types.h"

namespace oskadi::dfuse {

struct DfuFile;

class TDfuseFiles {
 public:
  TDfuseFiles();
  ~TDfuseFiles();
  TDfuseFiles(const TDfuseFiles&) = delete;
  TDfuseFiles& operator=(const TDfuseFiles&) = delete;

  // Reads and checks the whole file: suffix and CRC (STDFUFILES_BADSUFFIX),
  // prefix, targets, every size and count against the bytes there
  // (STDFUFILES_BADFORMAT), element ranges (STDFUFILES_BADADDRESSRANGE). A file
  // that cannot be read gives STDFUFILES_UNABLETOOPENFILE. A file with no
  // target is valid (*pNbImages = 0). On failure *phFile is 0.
  DWORD STDFUFILES_OpenExistingDFUFile(const char* szFileName, HANDLE* phFile, WORD* pVid, WORD* pPid,
                                       WORD* pBcd, BYTE* pNbImages);
  // The same over a file's bytes already in memory.
  DWORD OpenDFUFileFromMemory(std::span<const BYTE> bytes, HANDLE* phFile, WORD* pVid, WORD* pPid, WORD* pBcd,
                              BYTE* pNbImages);
  // A new image handle holding a copy of the target at Rank (0-based).
  DWORD STDFUFILES_ReadImageFromDFUFile(HANDLE hFile, int Rank, HANDLE* phImage);
  // Releases a file. A file made by CreateNewDFUFile is written here, whole,
  // through a temporary file renamed over the target; if that fails
  // (STDFUFILES_FILEGENERALERROR) nothing is left and an old file of that name
  // is kept. The handle is released either way.
  DWORD STDFUFILES_CloseDFUFile(HANDLE hFile);

  // Nothing is written until CloseDFUFile; a path where no file can be made
  // is refused at once with STDFUFILES_UNABLETOOPENFILE.
  DWORD STDFUFILES_CreateNewDFUFile(const char* szFileName, HANDLE* phFile, WORD Vid, WORD Pid, WORD Bcd);
  // Takes a copy of the image as it is now. Refuses elements past 4 GiB or
  // overlapping (STDFUFILES_BADADDRESSRANGE), a 256th image or a file past
  // 4 GiB (STDFUFILES_BADFORMAT). Names are cut to 254 bytes: the 255-byte
  // name field always ends in a zero.
  DWORD STDFUFILES_AppendImageToDFUFile(HANDLE hFile, HANDLE hImage);

  DWORD STDFUFILES_GetImageAlternate(HANDLE hImage, BYTE* pAlternate);
  DWORD STDFUFILES_SetImageName(HANDLE hImage, const char* Name);
  // Bytes of all elements (at most 0xFFFFFFFF); 0 for a bad handle.
  DWORD STDFUFILES_GetImageSize(HANDLE hImage);
  DWORD STDFUFILES_GetImageNbElement(HANDLE hImage, DWORD* pNbElements);
  // With Data null: dwAddress and dwDataLength only. Otherwise also copies the
  // element's bytes into Data, at most dwDataLength of them, and sets
  // dwDataLength to the number copied.
  DWORD STDFUFILES_GetImageElement(HANDLE hImage, DWORD dwRank, DFUIMAGEELEMENT* pElement);
  DWORD STDFUFILES_DuplicateImage(HANDLE hSource, HANDLE* phDest);
  // Releases the image and sets *phImage to 0. An operation still holding the
  // image keeps it alive until it ends.
  DWORD STDFUFILES_DestroyImage(HANDLE* phImage);

  // One element per sector of the map, in the map's order, each as long as
  // its sector and reading as zeros; no memory is taken for them until an
  // upload reads the device into them. The image's alternate and name are
  // the map's. A map with sectors past 4 GiB, overlapping sectors or more than
  // 0xFFFFFFFF bytes in all is refused (STDFUFILES_BADADDRESSRANGE).
  DWORD STDFUFILES_CreateImageFromMapping(HANDLE* phImage, PMAPPING pMapping);

  // Fits an image, in place, to what the map allows for one operation:
  // OPERATION_UPGRADE needs writeable sectors, OPERATION_UPLOAD readable ones,
  // OPERATION_ERASE erasable ones. The image's alternate must be the map's.
  //
  // What happens to bytes the operation may not touch (outside every sector,
  // or in a sector without the right) depends on where the image came from:
  //  - an image made from a map (CreateImageFromMapping, and its duplicates)
  //    loses those parts: a backup reads every readable sector and skips the
  //    others, an erase keeps the erasable sectors;
  //  - any other image (a file's, above all) is refused whole with
  //    STDFUFILES_BADADDRESSRANGE: a file's bytes are never dropped silently,
  //    neither for writing nor for verifying.
  //
  // bTruncateLeadFF chooses the shape of the result (the data are never
  // altered by it; the name is the historical one):
  //  - TRUE: exactly the image's bytes, each element cut at sector boundaries
  //    so that every element lies in one sector (an upgrade then erases
  //    exactly the sectors it writes);
  //  - FALSE: whole sectors: one element per sector the image touches, as
  //    long as the sector, with the image's bytes where it has them and zeros
  //    elsewhere; what an erase works on. An upgrade never writes bytes the
  //    image does not hold, so for OPERATION_UPGRADE the flag is ignored.
  // Elements come out in address order; empty ones are dropped.
  DWORD STDFUFILES_FilterImageForOperation(HANDLE hImage, PMAPPING pMapping, DWORD Operation,
                                           BOOL bTruncateLeadFF);

  // Why the last OpenExistingDFUFile, CreateNewDFUFile or CloseDFUFile of
  // this thread failed, in the system's words with the path ("Stream write
  // error "/x.dfu". No space left on device"); empty when it did not, or when
  // the result code says all there is.
  std::string LastErrorText() const;

  // For the operations: the image behind a handle, or null. An image handed
  // to a running operation must not be changed by the caller meanwhile.
  std::shared_ptr<Image> FindImage(HANDLE hImage) const;
  // Puts an image under a new handle (0 for a null image).
  HANDLE AddImage(std::shared_ptr<Image> image);

 private:
  // Puts a decoded file under a new handle and reports its identity.
  DWORD Opened(std::shared_ptr<DfuFile> file, HANDLE* phFile, WORD* pVid, WORD* pPid, WORD* pBcd, BYTE* pNbImages);

  HandleTable<Image> images_;
  HandleTable<DfuFile> files_;
};

}  // namespace oskadi::dfuse
