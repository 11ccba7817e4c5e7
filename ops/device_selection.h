#pragma once
// Selecting a device for the operations: open it, read its descriptors and
// its memory map, with the log lines the window has always written. The
// window and the command-line tool share these steps and fill themselves
// from the value they return.
#include <string>

#include "dfuse/layer/dfuse_library.h"
#include "ops/flash_operations.h"
#include "ops/selected_device.h"

namespace oskadi::ops {

// The steps, in order: STDFU_Open (logged; when the system refused access, a
// second line names the udev rule), STDFU_GetDeviceDescriptor (not logged),
// STDFUPRT_CreateMappingFromDevice (logged, with "NbAlternates: %d"), and
// once the map is read, STDFU_GetDFUDescriptor (logged; its failure does not
// end the selection). A failure ends the steps where it happens. The handle
// is closed before returning. The calls take the record's path; a null
// record, an entry the platform could not describe, fails at the open.
TSelectedDevice SelectDeviceForOperations(dfuse::IDfuseLibrary& dfu,
                                          std::shared_ptr<const dfuse::usb::DeviceRecord> record,
                                          IOperationHost& host);

}  // namespace oskadi::ops
