#pragma once
// A DfuSe file read as it goes by (from disk, or out of the codec), keeping
// its structure and never its data: what `info` prints and what an operation
// measures against the device before it loads the file. Memory follows the
// file's headers, whatever sizes they claim.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "dfuse/address_range.h"
#include "dfuse/file/file_check.h"
#include "dfuse/file/wire.h"
#include "dfuse/types.h"

namespace oskadi::dfuse {

class TDfuFileScan {
 public:
  struct Target {
    BYTE alternate = 0;
    std::string name;
    DWORD declaredSize = 0;  // dwTargetSize
    DWORD nbElements = 0;    // dwNbElements
    std::vector<AddressRange> elements;  // as far as they were read
    std::uint64_t bytes = 0;             // of the elements read
    std::uint64_t end = 0;               // offset just past its last element
    bool complete = false;               // all its elements were read
  };

  void Add(std::span<const BYTE> bytes);

  // Once every byte was added. The file check's verdict (ParseDFU_File's
  // codes), then the layer's (DecodeDfuFile's: STDFUFILES_BADSUFFIX,
  // STDFUFILES_BADFORMAT, STDFUFILES_BADADDRESSRANGE, in its order).
  DWORD Check(WORD& VID, WORD& PID, WORD& Version, DWORD& crc) const { return check_.Result(VID, PID, Version, crc); }
  DWORD Structure() const;
  const std::vector<Target>& Targets() const { return targets_; }

 private:
  enum class Want { kPrefix, kTarget, kElement, kData, kDone, kBroken };
  void Record();  // a whole record is in record_

  TDfuFileCheck check_;
  Want want_ = Want::kPrefix;
  BYTE record_[sizeof(wire::TargetPrefix)] = {};
  std::size_t record_used_ = 0;
  std::uint64_t pos_ = 0;        // bytes the structure has taken
  std::uint64_t data_left_ = 0;  // of the element being skipped
  wire::Prefix prefix_{};
  bool prefix_read_ = false;
  std::vector<Target> targets_;
};

// Scans a file on disk in pieces. STDFUFILES_UNABLETOOPENFILE when it cannot
// be read (the scan then holds what came before).
DWORD ScanDfuFile(const std::filesystem::path& path, TDfuFileScan& scan);

}  // namespace oskadi::dfuse
