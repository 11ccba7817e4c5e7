/*
 * Opens a device and reads its descriptors and memory map into a TSelectedDevice, which records
 * the last step reached, its result code and any failure, so callers learn how far selection got
 * from the returned value alone.
 */
#include "ops/device_selection.h"

#include "dfuse/error_text.h"
#include "dfuse/result_codes.h"
#include "ops/failure_reason.h"

namespace oskadi::ops {

using namespace dfuse;
using TStep = TSelectedDevice::TStep;

TSelectedDevice SelectDeviceForOperations(IDfuseLibrary& dfu, std::shared_ptr<const usb::DeviceRecord> record,
                                          IOperationHost& host) {
  TSelectedDevice s;
  s.record = std::move(record);
  const std::string& link = s.Path();
  // Every step passes through here, so reached and code always name the last step tried, even on
  // success.
  const auto failed = [&](TStep step, const char* func, DWORD code) {
    s.reached = step;
    s.code = code;
    if (code == STDFU_NOERROR) return false;
    s.failure = dfu.LastError();
    // When the layer's last error does not read as a failure, the kind is forced to kOther so the
    // returned value still shows one.
    if (!s.failure.Failed()) s.failure.kind = TErrorKind::kOther;
    if (s.failure.message.empty()) s.failure.message = HandleSTDFUErrCode(func, code);
    return true;
  };

  HANDLE handle = 0;
  const DWORD open = dfu.STDFU_Open(link.c_str(), &handle);
  host.Log(HandleSTDFUErrCode("STDFU_Open", open));
  if (failed(TStep::kOpen, "STDFU_Open", open)) {
    if (s.failure.kind == TErrorKind::kPermission) host.Log(PermissionHint());
    return s;
  }
  // The handle serves the descriptor reads only; keeping it would leak one per selection.
  struct Closer {
    IDfuseLibrary& dfu;
    HANDLE& h;
    ~Closer() { dfu.STDFU_Close(&h); }
  } closer{dfu, handle};

  USB_DEVICE_DESCRIPTOR desc{};
  if (failed(TStep::kDescriptor, "STDFU_GetDeviceDescriptor", dfu.STDFU_GetDeviceDescriptor(&handle, &desc))) return s;
  s.DeviceDesc = desc;

  PMAPPING mapping = nullptr;
  DWORD count = 0;
  const DWORD mapped = dfu.STDFUPRT_CreateMappingFromDevice(link.c_str(), &mapping, &count);
  host.Log(HandleSTDFUErrCode("[I]STDFUPRT_CreateMappingFromDevice", mapped));
  host.Log("NbAlternates: " + std::to_string(count));
  if (failed(TStep::kMapping, "STDFUPRT_CreateMappingFromDevice", mapped)) return s;
  s.layoutNotes = dfu.MapNotes();
  // Copied with its sectors: the layer's array changes with the next map it reads.
  s.map = TDeviceMap(mapping, count);
  // Set before the DFU descriptor read, whose result is stored apart and never passed to failed,
  // so its failure leaves the device selected.
  s.reached = TStep::kSelected;

  DWORD interface_number = 0, alternates = 0;
  s.dfuDescriptorCode = dfu.STDFU_GetDFUDescriptor(&handle, &interface_number, &alternates, &s.dfuDescriptor);
  host.Log(HandleSTDFUErrCode("[I]STDFU_GetDFUDescriptor", s.dfuDescriptorCode));
  return s;
}

}  // namespace oskadi::ops
