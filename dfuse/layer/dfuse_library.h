#pragma once
// The one interface through which the program reaches the DfuSe layer: device
// access (STDFU_*), asynchronous operations (STDFUPRT_*) and DfuSe files and
// images (STDFUFILES_*). Every call returns a result code (result_codes.h);
// none throws. The program uses the real layer; a window test may hand the
// window a scripted double of this interface to force a failure path.
#include <string>
#include <vector>

#include "dfuse/failure.h"
#include "dfuse/image.h"
#include "dfuse/map_note.h"
#include "dfuse/result_codes.h"
#include "dfuse/types.h"

namespace oskadi::dfuse {

class IDfuseLibrary {
 public:
  virtual ~IDfuseLibrary() = default;

  // Device access. phDevice is a device handle from STDFU_Open.
  virtual DWORD STDFU_Open(const char* szDevicePath, HANDLE* phDevice) = 0;
  virtual DWORD STDFU_Close(HANDLE* phDevice) = 0;
  virtual DWORD STDFU_GetDeviceDescriptor(HANDLE* phDevice, USB_DEVICE_DESCRIPTOR* pDesc) = 0;
  virtual DWORD STDFU_GetDFUDescriptor(HANDLE* phDevice, DWORD* pDFUInterfaceNum, DWORD* pNBOfAlternates,
                                       DFU_FUNCTIONAL_DESCRIPTOR* pDesc) = 0;

  // Operations. The mapping array belongs to the layer and stays valid until
  // the same device is mapped again.
  virtual DWORD STDFUPRT_CreateMappingFromDevice(const char* szDevLink, PMAPPING* ppMapping,
                                                 DWORD* pNbAlternates) = 0;
  virtual DWORD STDFUPRT_LaunchOperation(PDFUThreadContext pContext, DWORD* pOperationCode) = 0;
  virtual DWORD STDFUPRT_GetOperationStatus(DWORD OperationCode, PDFUThreadContext pContext) = 0;
  // Returns at once; the operation then brings its device back to dfuIDLE on
  // its own thread, within a bound, and OperationEnded says when it is done.
  virtual DWORD STDFUPRT_StopOperation(DWORD OperationCode, PDFUThreadContext pLastContext) = 0;
  // DfuSe commands on the device as a whole, launched as operations (status,
  // stop and end as for the others; no image): leave DFU mode so the device
  // starts its firmware at `address` (kept in its vector table there), erase
  // its whole memory, or drop its read protection (the device then erases its
  // memory and resets). `address` matters for kLeave only; the context names
  // the device, its Operation and hImage are set by the layer.
  using TDeviceCommand = dfuse::TDeviceCommand;
  virtual DWORD LaunchDeviceCommand(PDFUThreadContext pContext, TDeviceCommand command, DWORD address,
                                    DWORD* pOperationCode) {
    return STDFUPRT_UNSUPPORTEDFEATURE;
  }
  // Whether an operation's thread has ended (also for a code that names none),
  // and if so whether it left its device in dfuIDLE. Until then its device
  // takes no other operation.
  virtual bool OperationEnded(DWORD OperationCode, bool* pReturnedToIdle) {
    if (pReturnedToIdle) *pReturnedToIdle = true;
    return true;
  }

  // The known bootloader faults an operation worked around so far, in words,
  // in the order it met them (none for an unknown code).
  virtual std::vector<std::string> OperationNotes(DWORD OperationCode) const { return {}; }

  // DfuSe files and images.
  virtual DWORD STDFUFILES_OpenExistingDFUFile(const char* szFileName, HANDLE* phFile, WORD* pVid, WORD* pPid,
                                               WORD* pBcd, BYTE* pNbImages) = 0;
  virtual DWORD STDFUFILES_ReadImageFromDFUFile(HANDLE hFile, int Rank, HANDLE* phImage) = 0;
  virtual DWORD STDFUFILES_GetImageAlternate(HANDLE hImage, BYTE* pAlternate) = 0;
  virtual DWORD STDFUFILES_CloseDFUFile(HANDLE hFile) = 0;
  virtual DWORD STDFUFILES_CreateImageFromMapping(HANDLE* phImage, PMAPPING pMapping) = 0;
  virtual DWORD STDFUFILES_FilterImageForOperation(HANDLE hImage, PMAPPING pMapping, DWORD Operation,
                                                   BOOL bTruncateLeadFF) = 0;
  virtual DWORD STDFUFILES_DuplicateImage(HANDLE hSource, HANDLE* phDest) = 0;
  virtual DWORD STDFUFILES_SetImageName(HANDLE hImage, const char* Name) = 0;
  virtual DWORD STDFUFILES_GetImageSize(HANDLE hImage) = 0;  // bytes of all elements; 0 for a bad handle
  virtual DWORD STDFUFILES_GetImageNbElement(HANDLE hImage, DWORD* pNbElements) = 0;
  virtual DWORD STDFUFILES_GetImageElement(HANDLE hImage, DWORD dwRank, DFUIMAGEELEMENT* pElement) = 0;
  virtual DWORD STDFUFILES_CreateNewDFUFile(const char* szFileName, HANDLE* phFile, WORD Vid, WORD Pid,
                                            WORD Bcd) = 0;
  virtual DWORD STDFUFILES_AppendImageToDFUFile(HANDLE hFile, HANDLE hImage) = 0;
  virtual DWORD STDFUFILES_DestroyImage(HANDLE* phImage) = 0;
  // An image handle for firmware read from another format (Intel HEX, ELF, a
  // raw binary), as if it were a DfuSe file's target.
  virtual DWORD CreateImageFromData(Image image, HANDLE* phImage) {
    if (phImage) *phImage = 0;
    return STDFUFILES_UNEXPECTEDERROR;
  }

  // Why the last call on this thread failed, with its kind: for a device
  // call, the system's words (libusb's reason) and, for an operation's failure
  // that STDFUPRT_GetOperationStatus reported, the device's status and state;
  // for a file call that opens, makes or writes a file, the path and the
  // system's reason. Kind kNone when there is nothing to add to the result
  // code. After a successful STDFUPRT_CreateMappingFromDevice: what the layout
  // strings had wrong ("alternate 0: bad sector count at offset 12"), if anything.
  virtual TFailure LastError() const { return {}; }
  std::string LastErrorText() const { return LastError().message; }
  // After a successful STDFUPRT_CreateMappingFromDevice on this thread: what
  // the layout strings had wrong, one note per alternate, as values (the
  // failure's message says the same in words).
  virtual std::vector<TMapNote> MapNotes() const { return {}; }
};

}  // namespace oskadi::dfuse
