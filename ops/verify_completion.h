#pragma once
// The end of a verify: the image read from the device compared, element by
// element, with the reference fitted from the file; the first difference is
// named by its address and both bytes.
#include "dfuse/layer/dfuse_library.h"
#include "dfuse/types.h"
#include "ops/host.h"

namespace oskadi::ops {

enum class TVerifyVerdict {
  kSame,       // "Verify successful!"
  kDifferent,  // the device does not hold the file's bytes
  kFailed,     // the comparison itself could not be done
};

// Compares `read` with `reference`, logging each element call and the
// verdict, and destroys the reference (it is 0 afterwards).
TVerifyVerdict CompareWithReference(dfuse::IDfuseLibrary& dfu, IOperationHost& host, dfuse::HANDLE read,
                                    dfuse::HANDLE& reference);

}  // namespace oskadi::ops
