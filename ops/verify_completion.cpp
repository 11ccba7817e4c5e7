/*
 * Checks an image read back from the device against a reference image, element by element, logging
 * each library call's result. The first differing byte is logged with its address and stops the
 * comparison. The reference image is destroyed on every path, and the caller's handle is zeroed.
 * The verdict is kFailed if any call failed, kDifferent on a mismatch, and kSame otherwise.
 */
#include "ops/verify_completion.h"

#include <algorithm>
#include <vector>

#include "dfuse/error_text.h"
#include "dfuse/result_codes.h"
#include "ops/format.h"

namespace oskadi::ops {

using namespace dfuse;

TVerifyVerdict CompareWithReference(IDfuseLibrary& dfu, IOperationHost& host, HANDLE image, HANDLE& reference_image) {
  const auto log = [&](const char* call, DWORD rc) { host.Log(HandleSTDFUErrCode(call, rc)); };
  bool success = true, different = false;
  DWORD count = 0;
  const DWORD rc = dfu.STDFUFILES_GetImageNbElement(image, &count);
  log("[V]STDFUFILES_GetImageNbElement", rc);
  if (rc != STDFUFILES_NOERROR) {
    host.Log("Unable to get elements from read image...");
    success = false;
    // A zero count skips the loop but still reaches the reference's destruction.
    count = 0;
  }
  for (DWORD i = 0; i < count && !different; ++i) {
    DFUIMAGEELEMENT read{}, reference{};
    // This first call, made while Data is null, only supplies dwDataLength, which sizes both
    // buffers.
    if (dfu.STDFUFILES_GetImageElement(image, i, &read) != STDFUFILES_NOERROR) {
      host.Log("Unable to get data from read image...");
      success = false;
      break;
    }
    std::vector<BYTE> read_bytes(read.dwDataLength), reference_bytes(read.dwDataLength);
    read.Data = read_bytes.data();
    DWORD r = dfu.STDFUFILES_GetImageElement(image, i, &read);
    log("[V][D]STDFUFILES_GetImageElement", r);
    if (r != STDFUFILES_NOERROR) {
      host.Log("Unable to get data from read image...");
      success = false;
      break;
    }
    reference.Data = reference_bytes.data();
    reference.dwDataLength = static_cast<DWORD>(reference_bytes.size());
    r = dfu.STDFUFILES_GetImageElement(reference_image, i, &reference);
    log("[V][S]STDFUFILES_GetImageElement", r);
    if (r != STDFUFILES_NOERROR) {
      host.Log("Unable to get data from source image...");
      success = false;
      break;
    }
    // Both copies were fitted to the same map, so their lengths agree; the
    // buffers are sized by the read element either way, and a shorter
    // reference counts as a difference where it ends.
    const std::size_t n = std::min<std::size_t>(read.dwDataLength, reference.dwDataLength);
    const auto at = std::mismatch(read_bytes.begin(), read_bytes.begin() + static_cast<std::ptrdiff_t>(n),
                                  reference_bytes.begin());
    const std::size_t j = static_cast<std::size_t>(at.first - read_bytes.begin());
    // For example, if the read element has 16 bytes, the reference has 10, and the first 10 match,
    // then n and j are both 10. The lengths differ, so byte 10 is reported against the zero-filled
    // reference buffer. If the lengths are equal and all bytes match, j equals the size and
    // nothing is reported.
    if (j < read_bytes.size() && (j < n || reference.dwDataLength != read.dwDataLength)) {
      different = true;
      host.Log("Reading successful, but data not matched.");
      host.Log(Format("First difference at address 0x%.8X: \r\nFile byte is 0x%.2X.\r\nDevice byte is 0x%.2X.",
                      reference.dwAddress + static_cast<DWORD>(j), reference_bytes[j], read_bytes[j]));
    }
  }
  log("[V][S]STDFUFILES_DestroyImage", dfu.STDFUFILES_DestroyImage(&reference_image));
  // Zeroing the handle keeps the caller from destroying the reference image a second time.
  reference_image = 0;
  if (success && !different) host.Log("Verify successful!");
  return !success ? TVerifyVerdict::kFailed : different ? TVerifyVerdict::kDifferent : TVerifyVerdict::kSame;
}

}  // namespace oskadi::ops
