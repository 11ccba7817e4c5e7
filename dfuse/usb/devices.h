#pragma once
// The device half of the DfuSe layer over libusb: STDFU_* device access and
// the asynchronous STDFUPRT_* operations. Images come in through a lookup so
// this half never depends on the file half.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dfuse/failure.h"
#include "dfuse/image.h"
#include "dfuse/map_note.h"
#include "dfuse/types.h"
#include "dfuse/usb/device.h"
#include "dfuse/usb/operation.h"
#include "dfuse/usb/registry.h"

namespace oskadi::dfuse {

class TDfuseDevices {
 public:
  using ImageLookup = std::function<std::shared_ptr<Image>(HANDLE)>;
  struct Options {
    usb::WaitLimits limits;
    usb::Clock* clock = nullptr;  // operations sleep on the steady clock when null
    unsigned disabledQuirks = 0;  // usb::Quirk bits whose rows are not applied
    // Where an operation says which quirk row fired (once per row and
    // operation); standard error, as "note: ...", when not set.
    std::function<void(const std::string&)> onNote;
  };

  explicit TDfuseDevices(ImageLookup lookup);
  TDfuseDevices(ImageLookup lookup, Options options);
  ~TDfuseDevices();  // stops and joins every running operation
  TDfuseDevices(const TDfuseDevices&) = delete;
  TDfuseDevices& operator=(const TDfuseDevices&) = delete;

  DWORD STDFU_Open(const char* szDevicePath, HANDLE* phDevice);
  DWORD STDFU_Close(HANDLE* phDevice);
  DWORD STDFU_GetDeviceDescriptor(HANDLE* phDevice, USB_DEVICE_DESCRIPTOR* pDesc);
  DWORD STDFU_GetDFUDescriptor(HANDLE* phDevice, DWORD* pDFUInterfaceNum, DWORD* pNBOfAlternates,
                               DFU_FUNCTIONAL_DESCRIPTOR* pDesc);

  DWORD STDFUPRT_CreateMappingFromDevice(const char* szDevLink, PMAPPING* ppMapping, DWORD* pNbAlternates);
  DWORD STDFUPRT_LaunchOperation(PDFUThreadContext pContext, DWORD* pOperationCode);
  DWORD STDFUPRT_GetOperationStatus(DWORD OperationCode, PDFUThreadContext pContext);
  DWORD STDFUPRT_StopOperation(DWORD OperationCode, PDFUThreadContext pLastContext);
  // Leave DFU mode, mass erase, read unprotect .
  DWORD LaunchDeviceCommand(PDFUThreadContext pContext, TDeviceCommand command, DWORD address,
                            DWORD* pOperationCode);
  // Whether the operation's thread has ended (true for an unknown code), and
  // then whether it left the device in dfuIDLE.
  bool OperationEnded(DWORD OperationCode, bool* pReturnedToIdle);

  // Why the last failing call of this thread failed, in libusb's words
  // ("libusb_open: LIBUSB_ERROR_ACCESS (Access denied (insufficient
  // permissions))"), for the log's context; empty after a success, except
  // after a CreateMappingFromDevice whose layout strings could not all be
  // parsed: "alternate 0: bad sector count at offset 12".
  std::string LastErrorText() const;
  // The same failure with its kind (and the device's status, for an
  // operation's failure that GetOperationStatus reported).
  TFailure LastError() const;
  // After a CreateMappingFromDevice on this thread: what the layout strings
  // had wrong, one note per alternate (what LastErrorText says in words).
  std::vector<TMapNote> MapNotes() const;
  // The quirk rows that fired in an operation, in words (none for an unknown code).
  std::vector<std::string> OperationNotes(DWORD OperationCode) const;

  // The present devices and the process's libusb context; null when libusb
  // could not start (UsbError says why). The watcher, the window's list and
  // the command-line tool use this one.
  const std::shared_ptr<usb::DeviceRegistry>& Registry() const { return registry_; }
  const std::string& UsbError() const { return usb_error_; }

 private:
  struct MappingStore {
    std::vector<TMapping> mappings;
    std::vector<std::vector<TMappingsector>> sectors;
  };

  DWORD SetError(DWORD code, std::string text, TErrorKind kind = TErrorKind::kOther) const;
  DWORD SetReadError(DWORD code, const usb::ReadFailure& failure) const;
  // A device handle stands for the record STDFU_Open found: a caller that
  // never closes its handle holds no USB resources.
  usb::DeviceRegistry::Record Device(HANDLE* ph) const;
  void ReapFinished();
  DWORD Launch(const DFUThreadContext& context, std::shared_ptr<Image> image,
               std::optional<usb::DeviceCommand> command, DWORD* pOperationCode);

  ImageLookup lookup_;
  Options options_;
  std::string usb_error_;
  std::shared_ptr<usb::DeviceRegistry> registry_;

  mutable std::mutex mutex_;
  HANDLE next_device_ = 0x44000001;
  HANDLE next_operation_ = 0x0F000001;
  std::map<HANDLE, usb::DeviceRegistry::Record> devices_;
  std::map<HANDLE, std::shared_ptr<usb::Operation>> operations_;
  std::map<HANDLE, std::shared_ptr<usb::Operation>> stopping_;  // stopped, still returning to idle
  std::map<std::string, MappingStore> mappings_;
};

}  // namespace oskadi::dfuse
