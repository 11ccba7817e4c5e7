#pragma once
// The firmware an operation writes or compares, as one value: the file read,
// decrypted or converted once, then handed as it is to every device that
// takes it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dfuse/failure.h"
#include "dfuse/image.h"
#include "dfuse/result_codes.h"
#include "dfuse/types.h"

namespace oskadi::codec {
class TCodec;
}

namespace oskadi::ops {

// Which firmware files Flash and Verify take. DfuSe files always, plain (used
// as they are) or encrypted; the tool also Intel HEX and ELF files, and raw
// binaries placed at raw_address (given, every file is taken as one).
struct TFirmwareFormats {
  bool others = false;
  std::optional<dfuse::DWORD> raw_address;
};

// What the firmware came from. A file that is none of the others is taken
// for an encrypted DfuSe file.
enum class TFirmwareKind { kEncryptedDfuse, kPlainDfuse, kIntelHex, kElf, kRawBinary };

// A file as it stood on disk when it was read, so that a front end can tell
// that it changed since.
struct TFileStamp {
  std::uint64_t size = 0;
  std::filesystem::file_time_type modified{};
  bool operator==(const TFileStamp&) const = default;
};

// One target of the file, in file order: what the operations check against
// the device's memory and name in the log ("Alt: 1"). A HEX, ELF or raw input
// has one, for alternate setting 0.
struct TTargetSummary {
  dfuse::BYTE alternate = 0;
  std::string name;
  std::size_t elements = 0;
  std::uint64_t bytes = 0;  // of its elements
  std::vector<dfuse::AddressRange> ranges;  // its elements' addresses, as far as known
};

struct TFirmware {
  std::string file;  // as the user gave it
  TFirmwareKind kind = TFirmwareKind::kEncryptedDfuse;
  TFileStamp stamp;
  // DfuSe inputs: the suffix's identity and the plain DfuSe file's size (0
  // for the other kinds).
  dfuse::WORD vid = 0;
  dfuse::WORD pid = 0;
  dfuse::WORD bcdDevice = 0;
  std::uint64_t dfuseSize = 0;
  // A DfuSe file's own CRC, its suffix's, as `info` shows it (the same for
  // the plain and the encrypted form, whose bytes differ at each
  // encryption); of the other kinds, the CRC-32 of the file's bytes as zlib
  // and `crc32` compute it.
  dfuse::DWORD crc = 0;
  std::vector<TTargetSummary> targets;
  // The image for alternate setting 0 (of a DfuSe file, its first target for
  // it), shared and never changed: every device is handed the same one. Set
  // by the load for a file of at most kFirmwareKeptWhileChecked bytes; a
  // larger file's is read by LoadFirmwareImage, once a device takes it.
  std::shared_ptr<const dfuse::Image> image;

  bool Dfuse() const { return kind == TFirmwareKind::kEncryptedDfuse || kind == TFirmwareKind::kPlainDfuse; }
};

// The step at which a load failed.
enum class TFirmwareStep {
  kNone,       // it did not
  kFile,       // no such file, not a regular file, or it could not be read
  kConvert,    // an Intel HEX, ELF or raw binary input does not read into an image
  kDecrypt,    // the codec failed
  kFileCheck,  // the DfuSe bytes (decrypted or plain) fail the file check
  kStructure,  // they pass it, but their targets and elements do not hold
  kNoImage,    // no target for alternate setting 0
};

struct TFirmwareFailure {
  TFirmwareStep step = TFirmwareStep::kNone;
  // Kind kFile, and the message the tool prints after its name
  // ("fw.dfu: no image for alternate setting 0", "fw.dfu: wrong password, or
  // not an encrypted DfuSe file (ParseDFU_File (0x00000001): Invalid DFU
  // File)"; a read's or the codec's error as it is, for it names the path).
  dfuse::TFailure failure;
  // kFile, kConvert, kDecrypt: the reason alone ("no such file", "line 3:
  // checksum error ...", the codec's or the system's words).
  std::string text;
  // Of the DfuSe bytes once they were all read: ParseDFU_File's code for
  // them, and STDFUFILES_OpenExistingDFUFile's.
  dfuse::DWORD checkCode = dfuse::DFU_FILE_NOERROR;
  dfuse::DWORD openCode = dfuse::STDFUFILES_NOERROR;
  // A file taken for an encrypted one that fails as such but starts as a
  // plain DfuSe file: what the plain file's check finds wrong with it (the
  // likelier story then). DFU_FILE_NOERROR otherwise.
  dfuse::DWORD plainCode = dfuse::DFU_FILE_NOERROR;
};

struct TFirmwareLoad {
  // Complete when Ok(), but for the image of a large file. Otherwise as far
  // as the load got: the file, its kind and stamp; a DfuSe file's identity
  // and CRC once its check passed, its targets once its structure held;
  // never an image.
  TFirmware firmware;
  TFirmwareFailure failure;
  TFirmwareFormats formats;  // as the file was taken

  bool Ok() const { return failure.step == TFirmwareStep::kNone; }

  // The image LoadFirmwareImage read, kept for every holder of this load:
  // the tool hands one load to all its devices, and the file is read once.
  mutable std::shared_ptr<const dfuse::Image> later;
};

// Files up to this size are kept as they are checked: read, and decrypted,
// once. A larger one is checked as it streams by, holding only its headers,
// and its image read only when a device was found that can take it.
inline constexpr std::uint64_t kFirmwareKeptWhileChecked = std::uint64_t{32} << 20;

// Reads FILE into a firmware value and checks it. A plain DfuSe file is
// decoded as it is read; an Intel HEX or ELF file (formats.others) is read
// whole and converted; a raw binary (formats.raw_address) is read whole, or
// past keep_up_to only measured and its CRC taken; any other file is taken for
// an encrypted DfuSe file and decrypted in pieces straight into the decoder:
// no plain copy of the firmware is written. A DfuSe file past keep_up_to
// bytes keeps no element data: its check (CRC, structure, element ranges,
// target summaries) holds only headers, whatever sizes it claims. A file that
// starts as a DfuSe file but fails its check is read a second time, as an
// encrypted one. Nothing is logged and nothing throws for a file at fault;
// the failure says which step failed and why.
TFirmwareLoad LoadFirmware(codec::TCodec& codec, const std::string& file, TFirmwareFormats formats,
                           std::uint64_t keep_up_to = kFirmwareKeptWhileChecked);

// The image of a load that passed: the one kept with the check, or else read
// from the file now (decrypted again) and kept in `load`. Null, with the
// failure (its step kFile) in `failure`, when the file no longer reads as it
// did when checked.
std::shared_ptr<const dfuse::Image> LoadFirmwareImage(codec::TCodec& codec, const TFirmwareLoad& load,
                                                      TFirmwareFailure& failure);

// Whether the file on disk is no longer the one the firmware was read from
// (or is gone).
bool FileChanged(const TFirmware& firmware);

}  // namespace oskadi::ops
