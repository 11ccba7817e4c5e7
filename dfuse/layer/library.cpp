/*
 * Implements the layer by forwarding each call to one of two halves, the USB devices or the DfuSe
 * files, and recording which half answered. A thread-local flag holds the half of this thread's
 * last tagged call, and LastError uses it to ask that half why the call failed. The devices half
 * is built with a lookup into the files half, so an operation can reach the image behind an image
 * handle.
 */
#include "dfuse/layer/library.h"

#include <new>

#include "dfuse/result_codes.h"

namespace oskadi::dfuse {

namespace {

// Which half the last call of this thread went to: its error is the layer's.
thread_local bool t_file_call_last = false;

// Marks this thread's last call as a device call and returns the code unchanged. FromFiles below
// does the same for file calls.
DWORD FromDevices(DWORD code) {
  t_file_call_last = false;
  return code;
}

DWORD FromFiles(DWORD code) {
  t_file_call_last = true;
  return code;
}

}  // namespace

TDfuseLibrary::TDfuseLibrary() : TDfuseLibrary(TDfuseDevices::Options{}) {}

// The callback resolves an image handle through files_ each time it is called. files_ is declared
// before devices_, so it is constructed before the lambda can run.
TDfuseLibrary::TDfuseLibrary(TDfuseDevices::Options options)
    : devices_([this](HANDLE h) { return files_.FindImage(h); }, options) {}

DWORD TDfuseLibrary::STDFU_Open(const char* szDevicePath, HANDLE* phDevice) {
  return FromDevices(devices_.STDFU_Open(szDevicePath, phDevice));
}

DWORD TDfuseLibrary::STDFU_Close(HANDLE* phDevice) { return FromDevices(devices_.STDFU_Close(phDevice)); }

DWORD TDfuseLibrary::STDFU_GetDeviceDescriptor(HANDLE* phDevice, USB_DEVICE_DESCRIPTOR* pDesc) {
  return FromDevices(devices_.STDFU_GetDeviceDescriptor(phDevice, pDesc));
}

DWORD TDfuseLibrary::STDFU_GetDFUDescriptor(HANDLE* phDevice, DWORD* pDFUInterfaceNum, DWORD* pNBOfAlternates,
                                            DFU_FUNCTIONAL_DESCRIPTOR* pDesc) {
  return FromDevices(devices_.STDFU_GetDFUDescriptor(phDevice, pDFUInterfaceNum, pNBOfAlternates, pDesc));
}

DWORD TDfuseLibrary::STDFUPRT_CreateMappingFromDevice(const char* szDevLink, PMAPPING* ppMapping,
                                                      DWORD* pNbAlternates) {
  return FromDevices(devices_.STDFUPRT_CreateMappingFromDevice(szDevLink, ppMapping, pNbAlternates));
}

DWORD TDfuseLibrary::STDFUPRT_LaunchOperation(PDFUThreadContext pContext, DWORD* pOperationCode) {
  return FromDevices(devices_.STDFUPRT_LaunchOperation(pContext, pOperationCode));
}

DWORD TDfuseLibrary::STDFUPRT_GetOperationStatus(DWORD OperationCode, PDFUThreadContext pContext) {
  return FromDevices(devices_.STDFUPRT_GetOperationStatus(OperationCode, pContext));
}

DWORD TDfuseLibrary::STDFUPRT_StopOperation(DWORD OperationCode, PDFUThreadContext pLastContext) {
  return FromDevices(devices_.STDFUPRT_StopOperation(OperationCode, pLastContext));
}

// Device commands count as device calls, so their failure is read from the devices half.
DWORD TDfuseLibrary::LaunchDeviceCommand(PDFUThreadContext pContext, TDeviceCommand command, DWORD address,
                                         DWORD* pOperationCode) {
  return FromDevices(devices_.LaunchDeviceCommand(pContext, command, address, pOperationCode));
}

DWORD TDfuseLibrary::STDFUFILES_OpenExistingDFUFile(const char* szFileName, HANDLE* phFile, WORD* pVid, WORD* pPid,
                                                    WORD* pBcd, BYTE* pNbImages) {
  return FromFiles(files_.STDFUFILES_OpenExistingDFUFile(szFileName, phFile, pVid, pPid, pBcd, pNbImages));
}

DWORD TDfuseLibrary::STDFUFILES_ReadImageFromDFUFile(HANDLE hFile, int Rank, HANDLE* phImage) {
  return FromFiles(files_.STDFUFILES_ReadImageFromDFUFile(hFile, Rank, phImage));
}

DWORD TDfuseLibrary::STDFUFILES_GetImageAlternate(HANDLE hImage, BYTE* pAlternate) {
  return FromFiles(files_.STDFUFILES_GetImageAlternate(hImage, pAlternate));
}

DWORD TDfuseLibrary::STDFUFILES_CloseDFUFile(HANDLE hFile) { return FromFiles(files_.STDFUFILES_CloseDFUFile(hFile)); }

DWORD TDfuseLibrary::STDFUFILES_CreateImageFromMapping(HANDLE* phImage, PMAPPING pMapping) {
  return FromFiles(files_.STDFUFILES_CreateImageFromMapping(phImage, pMapping));
}

DWORD TDfuseLibrary::STDFUFILES_FilterImageForOperation(HANDLE hImage, PMAPPING pMapping, DWORD Operation,
                                                        BOOL bTruncateLeadFF) {
  return FromFiles(files_.STDFUFILES_FilterImageForOperation(hImage, pMapping, Operation, bTruncateLeadFF));
}

DWORD TDfuseLibrary::STDFUFILES_DuplicateImage(HANDLE hSource, HANDLE* phDest) {
  return FromFiles(files_.STDFUFILES_DuplicateImage(hSource, phDest));
}

DWORD TDfuseLibrary::STDFUFILES_SetImageName(HANDLE hImage, const char* Name) {
  return FromFiles(files_.STDFUFILES_SetImageName(hImage, Name));
}

// This call is not tagged because it returns a size, not a result code. LastError therefore keeps
// reporting the half of the call before it.
DWORD TDfuseLibrary::STDFUFILES_GetImageSize(HANDLE hImage) { return files_.STDFUFILES_GetImageSize(hImage); }

DWORD TDfuseLibrary::STDFUFILES_GetImageNbElement(HANDLE hImage, DWORD* pNbElements) {
  return FromFiles(files_.STDFUFILES_GetImageNbElement(hImage, pNbElements));
}

DWORD TDfuseLibrary::STDFUFILES_GetImageElement(HANDLE hImage, DWORD dwRank, DFUIMAGEELEMENT* pElement) {
  return FromFiles(files_.STDFUFILES_GetImageElement(hImage, dwRank, pElement));
}

DWORD TDfuseLibrary::STDFUFILES_CreateNewDFUFile(const char* szFileName, HANDLE* phFile, WORD Vid, WORD Pid, WORD Bcd) {
  return FromFiles(files_.STDFUFILES_CreateNewDFUFile(szFileName, phFile, Vid, Pid, Bcd));
}

DWORD TDfuseLibrary::STDFUFILES_AppendImageToDFUFile(HANDLE hFile, HANDLE hImage) {
  return FromFiles(files_.STDFUFILES_AppendImageToDFUFile(hFile, hImage));
}

DWORD TDfuseLibrary::STDFUFILES_DestroyImage(HANDLE* phImage) { return FromFiles(files_.STDFUFILES_DestroyImage(phImage)); }

DWORD TDfuseLibrary::CreateImageFromData(Image image, HANDLE* phImage) {
  // A null output pointer is refused before anything is stored, so no image is added that has no
  // handle to destroy it with.
  if (!phImage) return FromFiles(STDFUFILES_BADPARAMETER);
  // Only bad_alloc from the allocation or the table's insertion is caught. The call then reports a
  // zero handle and a result code instead of throwing.
  try {
    *phImage = files_.AddImage(std::make_shared<Image>(std::move(image)));
  } catch (const std::bad_alloc&) {
    *phImage = 0;
    return FromFiles(STDFUFILES_UNEXPECTEDERROR);
  }
  return FromFiles(STDFUFILES_NOERROR);
}

// A device failure comes whole from the devices half. For a file call only a message exists: kind
// becomes kFile when the text is non-empty, and stays at its default otherwise.
TFailure TDfuseLibrary::LastError() const {
  if (!t_file_call_last) return devices_.LastError();
  TFailure f;
  f.message = files_.LastErrorText();
  if (!f.message.empty()) f.kind = TErrorKind::kFile;
  return f;
}

}  // namespace oskadi::dfuse
