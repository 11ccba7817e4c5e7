/*
 * Declares the concrete layer that joins a files half and a devices half behind IDfuseLibrary.
 * Each result-code call is overridden and forwarded to one half. OperationNotes, OperationEnded
 * and MapNotes go straight to the devices half inline. Files and Devices hand out the halves
 * themselves for callers that need more than the interface.
 */
#pragma once
// The real DfuSe layer: the file half and the USB half behind one interface.
#include "dfuse/layer/dfuse_library.h"
#include "dfuse/file/files.h"
#include "dfuse/usb/devices.h"

namespace oskadi::dfuse {

class TDfuseLibrary final : public IDfuseLibrary {
 public:
  TDfuseLibrary();
  // The options configure the devices half only. The default constructor passes
  // default-constructed options.
  explicit TDfuseLibrary(TDfuseDevices::Options options);
  ~TDfuseLibrary() override = default;

  DWORD STDFU_Open(const char* szDevicePath, HANDLE* phDevice) override;
  DWORD STDFU_Close(HANDLE* phDevice) override;
  DWORD STDFU_GetDeviceDescriptor(HANDLE* phDevice, USB_DEVICE_DESCRIPTOR* pDesc) override;
  DWORD STDFU_GetDFUDescriptor(HANDLE* phDevice, DWORD* pDFUInterfaceNum, DWORD* pNBOfAlternates,
                               DFU_FUNCTIONAL_DESCRIPTOR* pDesc) override;

  DWORD STDFUPRT_CreateMappingFromDevice(const char* szDevLink, PMAPPING* ppMapping, DWORD* pNbAlternates) override;
  DWORD STDFUPRT_LaunchOperation(PDFUThreadContext pContext, DWORD* pOperationCode) override;
  DWORD STDFUPRT_GetOperationStatus(DWORD OperationCode, PDFUThreadContext pContext) override;
  DWORD STDFUPRT_StopOperation(DWORD OperationCode, PDFUThreadContext pLastContext) override;
  DWORD LaunchDeviceCommand(PDFUThreadContext pContext, TDeviceCommand command, DWORD address,
                            DWORD* pOperationCode) override;

  DWORD STDFUFILES_OpenExistingDFUFile(const char* szFileName, HANDLE* phFile, WORD* pVid, WORD* pPid, WORD* pBcd,
                                       BYTE* pNbImages) override;
  DWORD STDFUFILES_ReadImageFromDFUFile(HANDLE hFile, int Rank, HANDLE* phImage) override;
  DWORD STDFUFILES_GetImageAlternate(HANDLE hImage, BYTE* pAlternate) override;
  DWORD STDFUFILES_CloseDFUFile(HANDLE hFile) override;
  DWORD STDFUFILES_CreateImageFromMapping(HANDLE* phImage, PMAPPING pMapping) override;
  DWORD STDFUFILES_FilterImageForOperation(HANDLE hImage, PMAPPING pMapping, DWORD Operation,
                                           BOOL bTruncateLeadFF) override;
  DWORD STDFUFILES_DuplicateImage(HANDLE hSource, HANDLE* phDest) override;
  DWORD STDFUFILES_SetImageName(HANDLE hImage, const char* Name) override;
  DWORD STDFUFILES_GetImageSize(HANDLE hImage) override;
  DWORD STDFUFILES_GetImageNbElement(HANDLE hImage, DWORD* pNbElements) override;
  DWORD STDFUFILES_GetImageElement(HANDLE hImage, DWORD dwRank, DFUIMAGEELEMENT* pElement) override;
  DWORD STDFUFILES_CreateNewDFUFile(const char* szFileName, HANDLE* phFile, WORD Vid, WORD Pid, WORD Bcd) override;
  DWORD STDFUFILES_AppendImageToDFUFile(HANDLE hFile, HANDLE hImage) override;
  DWORD STDFUFILES_DestroyImage(HANDLE* phImage) override;
  DWORD CreateImageFromData(Image image, HANDLE* phImage) override;

  // This, OperationEnded and MapNotes are forwarded without tagging. They leave LastError pointing
  // at whichever half this thread called last.
  std::vector<std::string> OperationNotes(DWORD OperationCode) const override {
    return devices_.OperationNotes(OperationCode);
  }
  bool OperationEnded(DWORD OperationCode, bool* pReturnedToIdle) override {
    return devices_.OperationEnded(OperationCode, pReturnedToIdle);
  }
  // The failure of the last call this thread made, to either half.
  TFailure LastError() const override;
  std::vector<TMapNote> MapNotes() const override { return devices_.MapNotes(); }

  // Calls made straight through these references bypass the tagging, so LastError does not reflect
  // them.
  TDfuseFiles& Files() { return files_; }
  TDfuseDevices& Devices() { return devices_; }

 private:
  // Declared first: operations (in devices_) hold images of files_, and stop
  // before files_ goes away.
  TDfuseFiles files_;
  // Members are destroyed in reverse order of declaration, so this half goes first while files_
  // still exists. Its constructor captures this and reads files_, which is already constructed by
  // then.
  TDfuseDevices devices_;
};

}  // namespace oskadi::dfuse
