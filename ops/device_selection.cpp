#include "ops/device_selection.h"

#include "dfuse/error_text.h"
#include "dfuse/usb/permission_hint.h"
#include "dfuse/result_codes.h"

namespace oskadi::ops {

using namespace dfuse;

TSelection SelectDeviceForOperations(IDfuseLibrary& dfu, const std::string& link, TFlashOperations& ops,
                                     IOperationHost& host, const std::function<void()>& on_identity,
                                     const std::function<void(HANDLE&)>& on_mapped,
                                     const std::function<void()>& on_opened) {
  TSelection result;
  HANDLE handle = 0;
  result.code = dfu.STDFU_Open(link.c_str(), &handle);
  host.Log(HandleSTDFUErrCode("STDFU_Open", result.code));
  if (result.code != STDFU_NOERROR) {
    if (const std::string hint = PermissionHintFor(dfu.LastErrorText()); !hint.empty()) host.Log(hint);
    return result;
  }
  // The handle serves the descriptor reads only; keeping it would leak one per selection.
  struct Closer {
    IDfuseLibrary& dfu;
    HANDLE& h;
    ~Closer() { dfu.STDFU_Close(&h); }
  } closer{dfu, handle};
  if (on_opened) on_opened();

  result.reached = TSelection::TStep::kDescriptor;
  result.code = dfu.STDFU_GetDeviceDescriptor(&handle, &ops.DeviceDesc);
  if (result.code != STDFU_NOERROR) return result;
  if (on_identity) on_identity();

  // From here the map in ops belongs to this device, or to none: never to the
  // device selected before.
  result.reached = TSelection::TStep::kMapping;
  ops.m_MappingRead = false;
  PMAPPING mapping = nullptr;
  DWORD count = 0;
  result.code = dfu.STDFUPRT_CreateMappingFromDevice(link.c_str(), &mapping, &count);
  host.Log(HandleSTDFUErrCode("[I]STDFUPRT_CreateMappingFromDevice", result.code));
  host.Log("NbAlternates: " + std::to_string(count));
  const bool mapped = result.code == STDFU_NOERROR;
  ops.m_pMapping = mapped ? mapping : nullptr;
  ops.m_NbAlternates = mapped ? count : 0;
  if (!mapped) return result;
  ops.m_MappingRead = ops.m_pMapping != nullptr && ops.m_NbAlternates > 0;
  result.reached = TSelection::TStep::kSelected;
  if (on_mapped) on_mapped(handle);
  return result;
}

}  // namespace oskadi::ops
