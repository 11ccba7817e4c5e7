#pragma once
// The firmware both operations benchmarks flash: one element of `bytes` at
// `address`, in a DfuSe file encrypted with the program's own key, as the
// window and the tool are given it.
#include <filesystem>
#include <memory>
#include <vector>

#include "codec/codec.h"
#include "dfuse/file/files.h"
#include "platform/settings.h"

namespace oskadi::bench {

struct EncryptedFirmware {
  codec::TCryptographicLibrary library;
  codec::TCodec codec;
  std::filesystem::path file;

  EncryptedFirmware(const std::filesystem::path& dir, std::uint32_t address, const std::vector<std::uint8_t>& bytes)
      : file(dir / "fw.dfu") {
    codec::ConfigureProgramCodec(codec, library, platform::LoadCodecPassword());
    dfuse::TDfuseFiles files;
    auto image = std::make_shared<dfuse::Image>();
    image->elements.push_back({address, bytes});
    dfuse::HANDLE handle = 0;
    files.STDFUFILES_CreateNewDFUFile((dir / "plain.dfu").c_str(), &handle, 0x0483, 0xDF11, 0x2200);
    files.STDFUFILES_AppendImageToDFUFile(handle, files.AddImage(image));
    files.STDFUFILES_CloseDFUFile(handle);
    codec.EncryptFile(dir / "plain.dfu", file);
  }
};

}  // namespace oskadi::bench
