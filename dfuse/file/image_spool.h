#pragma once
// The spool of a map-made image: a private file that only its own process
// sees, made when the first byte comes and removed with the spool.
#include <filesystem>
#include <fstream>
#include <mutex>

#include "dfuse/image.h"

namespace oskadi::dfuse {

class FileSpool final : public ImageSpool {
 public:
  FileSpool() = default;
  ~FileSpool() override;
  FileSpool(const FileSpool&) = delete;
  FileSpool& operator=(const FileSpool&) = delete;

  std::uint64_t Size() const override;
  void Append(std::span<const BYTE> bytes) override;
  void ReadAt(std::uint64_t offset, std::span<BYTE> out) const override;
  void Clear() override;

 private:
  void Remove() noexcept;

  mutable std::mutex mutex_;
  std::filesystem::path path_;  // empty until the first byte
  mutable std::fstream file_;
  std::uint64_t size_ = 0;
};

}  // namespace oskadi::dfuse
