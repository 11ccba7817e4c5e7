#pragma once
// Selecting a device for the operations: open it, read its descriptor and its
// memory map into TFlashOperations, with the log lines the window has always
// written. The window and the command-line tool share these steps.
#include <functional>
#include <string>

#include "dfuse/dfuse_library.h"
#include "ops/flash_operations.h"

namespace oskadi::ops {

struct TSelection {
  enum class TStep { kOpen, kDescriptor, kMapping, kSelected };
  TStep reached = TStep::kOpen;   // the step that failed, or kSelected
  dfuse::DWORD code = 0;          // that step's result code
  bool Selected() const { return reached == TStep::kSelected; }
};

// The steps, in order: STDFU_Open (logged; when the system refused access, a
// second line names the udev rule), `on_opened`, STDFU_GetDeviceDescriptor into
// ops.DeviceDesc (not logged), then, with the identity known, `on_identity`;
// STDFUPRT_CreateMappingFromDevice (logged, with "NbAlternates: %d") into
// m_pMapping / m_NbAlternates / m_MappingRead; then `on_mapped` with the
// still open handle (the window reads the DFU descriptor there). The handle is
// closed before returning. A failure ends the steps where it happens; from the
// mapping step on, ops holds this device's map or none.
TSelection SelectDeviceForOperations(dfuse::IDfuseLibrary& dfu, const std::string& link, TFlashOperations& ops,
                                     IOperationHost& host, const std::function<void()>& on_identity = {},
                                     const std::function<void(dfuse::HANDLE&)>& on_mapped = {},
                                     const std::function<void()>& on_opened = {});

}  // namespace oskadi::ops
