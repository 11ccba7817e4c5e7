/*
 * Loads a firmware file once and checks it. TFirmwareFile opens the file and reads its first bytes
 * to detect the format. TLoader then routes the file either to conversion (HEX, ELF, raw binary)
 * or to the DfuSe decoder, and decrypts through the codec when the head is not plain DfuSe or the
 * plain check fails. Files no larger than keep_up_to keep their image; for larger files only
 * structure and summaries are kept. For those, LoadFirmwareImage later reruns the loader without a
 * limit and compares kind, CRC and stamp, so only the checked bytes reach a device. Failures are
 * recorded in the load through Fail rather than thrown.
 */
#include "ops/firmware.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "codec/codec.h"
#include "dfuse/error_text.h"
#include "dfuse/file/crc.h"
#include "dfuse/file/file_format.h"
#include "dfuse/file/firmware_input.h"
#include "platform/file_error.h"
#include "platform/read_file.h"
#include "platform/text.h"

namespace oskadi::ops {

using namespace dfuse;
namespace fs = std::filesystem;

namespace {

// One wording serves both the message and the short reason for a file whose bytes no longer match
// what was checked.
constexpr const char* kChanged = "changed since it was checked";

// Pieces as the codec takes them (32-bit lengths) and the decoder wants them.
constexpr std::size_t kPiece = std::size_t{1} << 20;

// The file, opened once: its first bytes tell what it is, then all of it goes
// on from the start.
class TFirmwareFile {
 public:
  // The head is read at construction, so later ReadSome calls continue after it; ReadAll and
  // ReadWhole both begin by reusing the head.
  explicit TFirmwareFile(const fs::path& path) : path_(path), in_(path) {
    head_.resize(kInputHeadSize);
    // The head shrinks to what was actually read: a file shorter than kInputHeadSize leaves a
    // short head, and an empty file leaves an empty one.
    head_.resize(Fill(head_.data(), head_.size()));
  }

  std::span<const BYTE> Head() const { return head_; }
  std::uint64_t Size() const { return in_.Size(); }

  // Every byte from the start, in pieces of at most kPiece. Once.
  void ReadAll(const std::function<void(std::span<const BYTE>)>& piece) {
    if (!head_.empty()) piece(head_);
    // The buffer follows the file's size but is clamped between 4096 bytes and kPiece; for
    // example, a 100-byte file still gets 4096, and a 50 MiB file gets 1 MiB.
    std::vector<BYTE> buffer(static_cast<std::size_t>(std::clamp<std::uint64_t>(in_.Size(), 4096, kPiece)));
    for (;;) {
      const std::size_t n = in_.ReadSome(buffer.data(), buffer.size());
      // Reading stops only when ReadSome returns zero, so the pieces reflect the file as it is
      // now, even if it grew or shrank after Size() was taken.
      if (n == 0) return;
      piece(std::span<const BYTE>(buffer.data(), n));
    }
  }

  // The whole file in one piece, refused past max_size. Once.
  std::vector<BYTE> ReadWhole(std::uint64_t max_size) {
    // The size refusal is raised as a FileError with EFBIG, like a read error, so callers handle
    // both in the same catch.
    if (in_.Size() > max_size || in_.Size() > SIZE_MAX) platform::ThrowFileError("Cannot read file", path_, EFBIG);
    std::vector<BYTE> bytes = std::move(head_);
    const std::size_t done = bytes.size();
    // The buffer never shrinks below the head already moved in, which keeps those bytes.
    bytes.resize(std::max<std::size_t>(done, static_cast<std::size_t>(in_.Size())));
    bytes.resize(done + Fill(bytes.data() + done, bytes.size() - done));  // shrank meanwhile: what is there
    return bytes;
  }

 private:
  // Fill loops because ReadSome may return fewer bytes than asked; it stops short only at end of
  // file.
  std::size_t Fill(BYTE* at, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
      const std::size_t r = in_.ReadSome(at + got, n - got);
      if (r == 0) break;
      got += r;
    }
    return got;
  }

  fs::path path_;
  platform::RegularFile in_;
  std::vector<BYTE> head_;
};

struct TDecoderSink final : codec::TStream {
  TDfuFileDecoder& decoder;
  explicit TDecoderSink(TDfuFileDecoder& d) : decoder(d) {}
  // Each chunk the codec emits goes straight into the decoder's Add.
  void Write(const void* p, std::size_t n) override { decoder.Add({static_cast<const BYTE*>(p), n}); }
};

// The plain bytes go straight from the codec into the decoder: none of them
// is written anywhere.
void Decrypt(codec::TCodec& codec, TFirmwareFile& in, TDfuFileDecoder& decoder) {
  TDecoderSink sink(decoder);
  codec.Begin_DecryptMemory(sink);
  try {
    in.ReadAll([&](std::span<const BYTE> piece) {
      // The cast to int32 holds because ReadAll never hands over more than kPiece bytes at once.
      codec.DecryptMemory(piece.data(), static_cast<std::int32_t>(piece.size()));
    });
  } catch (...) {
    // The codec is left ready for the next file, whatever stopped this one.
    try {
      codec.End_DecryptMemory();
    } catch (...) {
    }
    throw;
  }
  codec.End_DecryptMemory();
}

TFileStamp StampOf(const fs::path& path, std::uint64_t size) {
  std::error_code ec;
  // With the error_code overload, a failed time lookup does not throw; the stamp then holds
  // file_time_type::min().
  return {size, fs::last_write_time(path, ec)};
}

TTargetSummary SummaryOf(const Image& image) {
  TTargetSummary s{image.alternate, image.name, image.elements.size(), 0, {}};
  for (const auto& e : image.elements) {
    s.bytes += e.Size();
    s.ranges.push_back(e.Range());
  }
  return s;
}

class TLoader {
 public:
  TLoader(codec::TCodec& codec, const std::string& file, TFirmwareFormats formats, std::uint64_t keep_up_to)
      : codec_(codec), file_(file), path_(platform::PathFromUtf8(file)), formats_(formats), keep_up_to_(keep_up_to) {
    load_.firmware.file = file;
    load_.formats = formats;
  }

  // Rvalue-qualified: a loader runs once and its result is moved out.
  TFirmwareLoad Run() && {
    Load();
    return std::move(load_);
  }

 private:
  void Load() {
    std::error_code ec;
    const auto status = fs::status(path_, ec);
    if (!fs::exists(status)) return Fail(TFirmwareStep::kFile, Named("no such file"), "no such file");
    if (!fs::is_regular_file(status))
      return Fail(TFirmwareStep::kFile, Named("not a regular file"), "not a regular file");
    std::optional<TFirmwareFile> in;
    try {
      in.emplace(path_);
    } catch (const platform::FileError& e) {
      return Fail(TFirmwareStep::kFile, e.what(), e.Reason());
    }
    load_.firmware.stamp = StampOf(path_, in->Size());
    // keep_ decides, for every later branch, whether data is held or only measured and structure
    // kept.
    keep_ = in->Size() <= keep_up_to_;
    const InputFormat head = InputFormatOfHead(in->Head());
    // A given raw address overrides detection. HEX and ELF heads are converted only when
    // formats_.others allows it; every other head goes down the DfuSe path.
    if (formats_.raw_address || (formats_.others && (head == InputFormat::kIntelHex || head == InputFormat::kElf)))
      return Convert(*in, head);
    LoadDfuse(in, head);
  }

  void Convert(TFirmwareFile& in, InputFormat format) {
    TFirmware& fw = load_.firmware;
    fw.kind = formats_.raw_address          ? TFirmwareKind::kRawBinary
              : format == InputFormat::kElf ? TFirmwareKind::kElf
                                            : TFirmwareKind::kIntelHex;
    // A raw binary too large to keep is streamed for its CRC. HEX, ELF and small raw files are
    // read whole, up to their own size limits.
    if (formats_.raw_address && !keep_) return MeasureRaw(in);
    std::vector<BYTE> bytes;
    try {
      bytes = in.ReadWhole(formats_.raw_address ? kMaxRawFileSize : kMaxInputFileSize);
    } catch (const platform::FileError& e) {
      return Fail(TFirmwareStep::kFile, e.what(), e.Reason());
    }
    // CRC-32 over the file's own bytes before conversion: start from all ones, then apply the
    // final xor.
    fw.crc = UpdateCRC(0xFFFFFFFF, bytes) ^ 0xFFFFFFFF;
    Image image;
    std::string error;
    if (!ReadFirmwareInput(std::move(bytes), path_.filename().string(), format, formats_.raw_address, image, error))
      return Fail(TFirmwareStep::kConvert, Named(error), error);
    fw.targets = {SummaryOf(image)};
    fw.image = std::make_shared<const Image>(std::move(image));
  }

  // A raw binary too big to keep: its size against the address space and its
  // CRC, the bytes read in pieces and let go; they are read again when a
  // device takes them.
  void MeasureRaw(TFirmwareFile& in) {
    TFirmware& fw = load_.firmware;
    std::string error;
    // ThrowFileError is used only to build the same FileError text a read would give; it is caught
    // at once and recorded.
    if (in.Size() > kMaxRawFileSize) {
      try {
        platform::ThrowFileError("Cannot read file", path_, EFBIG);
      } catch (const platform::FileError& e) {
        return Fail(TFirmwareStep::kFile, e.what(), e.Reason());
      }
    }
    if (!CheckRawInput(*formats_.raw_address, in.Size(), error))
      return Fail(TFirmwareStep::kConvert, Named(error), error);
    DWORD crc = 0xFFFFFFFF;
    std::uint64_t size = 0;
    try {
      in.ReadAll([&](std::span<const BYTE> piece) {
        crc = UpdateCRC(crc, piece);
        size += piece.size();
      });
    } catch (const platform::FileError& e) {
      return Fail(TFirmwareStep::kFile, e.what(), e.Reason());
    }
    // A byte count that differs from the size taken at opening means the file changed while it was
    // read.
    if (size != in.Size()) return Fail(TFirmwareStep::kFile, Named(kChanged), kChanged);
    fw.crc = crc ^ 0xFFFFFFFF;
    // One target at alternate 0, named after the file, with one element of size bytes at the raw
    // address.
    fw.targets = {{0, path_.filename().string(), 1, size, {{*formats_.raw_address, size}}}};
  }

  void LoadDfuse(std::optional<TFirmwareFile>& in, InputFormat head) {
    TFirmware& fw = load_.firmware;
    TFirmwareFailure& f = load_.failure;
    // Past keep_up_to_ only the structure is kept: memory follows the headers.
    const auto mode = keep_ ? TDfuFileDecoder::Mode::kKeepData : TDfuFileDecoder::Mode::kStructure;
    TDfuFileDecoder decoder(mode, in->Size());
    bool plain = false;
    if (head == InputFormat::kPlainDfuse) {
      try {
        // Only a head that looks like plain DfuSe is fed to the decoder as it is; other heads go
        // straight to decryption.
        in->ReadAll([&](std::span<const BYTE> piece) { decoder.Add(piece); });
      } catch (const platform::FileError& e) {
        return Fail(TFirmwareStep::kFile, e.what(), e.Reason());
      }
      WORD vid, pid, bcd;
      DWORD crc;
      const DWORD rc = decoder.Check(vid, pid, bcd, crc);
      plain = rc == DFU_FILE_NOERROR;
      // Where it finds no DfuSe file at all, an encrypted one is as likely.
      if (rc != DFU_FILE_SIGNATURE_ERROR) f.plainCode = rc;
    }
    fw.kind = plain ? TFirmwareKind::kPlainDfuse : TFirmwareKind::kEncryptedDfuse;
    if (!plain) {
      // A fresh decoder is needed because the plain attempt has already fed it every byte.
      decoder = TDfuFileDecoder(mode, in->Size());
      try {
        if (head == InputFormat::kPlainDfuse) in.emplace(path_);  // its bytes went to the plain check
        Decrypt(codec_, *in, decoder);
      } catch (const std::exception& e) {
        // A specific plain-check fault explains more than the codec's error; the codec's words are
        // still kept as the text.
        return Fail(TFirmwareStep::kDecrypt, f.plainCode != DFU_FILE_NOERROR ? DamagedPlain() : e.what(), e.what());
      }
    }

    const std::string not_dfuse =
        plain ? "not a valid DfuSe file (" : "wrong password, or not an encrypted DfuSe file (";
    WORD vid = 0, pid = 0, bcd = 0;
    DWORD crc = 0;
    // The check runs on the bytes the decoder finally holds; for a plain file it repeats the
    // earlier result.
    f.checkCode = decoder.Check(vid, pid, bcd, crc);
    f.openCode = decoder.Structure();
    if (f.checkCode != DFU_FILE_NOERROR)
      return Fail(TFirmwareStep::kFileCheck,
                  f.plainCode != DFU_FILE_NOERROR
                      ? DamagedPlain()
                      : Named(not_dfuse + HandleSTDFUErrCode("ParseDFU_File", f.checkCode) + ")"));
    fw.vid = vid;
    fw.pid = pid;
    fw.bcdDevice = bcd;
    fw.crc = crc;
    fw.dfuseSize = decoder.Size();
    // Identity, CRC and size are stored before this point, so a structure failure still reports
    // them.
    if (f.openCode != STDFUFILES_NOERROR)
      return Fail(TFirmwareStep::kStructure,
                  Named(not_dfuse + HandleSTDFUErrCode("STDFUFILES_OpenExistingDFUFile", f.openCode) + ")"));

    for (const auto& t : decoder.Targets()) fw.targets.push_back({t.alternate, t.name, t.elements.size(), t.bytes, t.elements});
    // A file with no target for alternate 0 fails here, whatever its other targets hold.
    if (std::none_of(fw.targets.begin(), fw.targets.end(), [](const TTargetSummary& t) { return t.alternate == 0; }))
      return Fail(TFirmwareStep::kNoImage, Named("no image for alternate setting 0"));
    // Past keep_up_to the load ends with summaries only; LoadFirmwareImage reads the image when a
    // device takes it.
    if (!keep_) return;
    DfuFileContents contents;
    decoder.Take(contents);
    const auto first = std::find_if(contents.images.begin(), contents.images.end(),
                                    [](const Image& image) { return image.alternate == 0; });
    // The check above ensures that an alternate-0 image exists, so first is not end; only that
    // first one is kept.
    fw.image = std::make_shared<const Image>(std::move(*first));
  }

  std::string Named(const std::string& why) const { return file_ + ": " + why; }

  std::string DamagedPlain() const {
    return Named("not a valid plain DfuSe file, nor an encrypted one (" +
                 HandleSTDFUErrCode("ParseDFU_File", load_.failure.plainCode) + ")");
  }

  // Every failure gets kind kFile, whatever its step; steps without a short reason leave the text
  // empty.
  void Fail(TFirmwareStep step, std::string message, std::string text = {}) {
    TFirmwareFailure& f = load_.failure;
    f.step = step;
    f.failure.kind = TErrorKind::kFile;
    f.failure.message = std::move(message);
    f.text = std::move(text);
  }

  codec::TCodec& codec_;
  // file_ refers to the caller's string, so that string must outlive the loader; both callers
  // build and run the loader in one expression.
  const std::string& file_;
  fs::path path_;
  TFirmwareFormats formats_;
  std::uint64_t keep_up_to_;
  bool keep_ = true;
  TFirmwareLoad load_;
};

}  // namespace

TFirmwareLoad LoadFirmware(codec::TCodec& codec, const std::string& file, TFirmwareFormats formats,
                           std::uint64_t keep_up_to) {
  return TLoader(codec, file, formats, keep_up_to).Run();
}

std::shared_ptr<const Image> LoadFirmwareImage(codec::TCodec& codec, const TFirmwareLoad& load,
                                               TFirmwareFailure& failure) {
  const TFirmware& fw = load.firmware;
  // A kept image, or one read earlier, returns without touching the disk. later is mutable so that
  // a const load can cache the image for all its holders.
  if (fw.image) return fw.image;
  if (load.later) return load.later;
  if (!load.Ok()) {
    failure = load.failure;
    return nullptr;
  }
  // Builds the kChanged failure from scratch, dropping any codes left from the original load.
  const auto changed = [&] {
    failure = {};
    failure.step = TFirmwareStep::kFile;
    failure.failure = {TErrorKind::kFile, fw.file + ": " + kChanged};
    failure.text = kChanged;
    return nullptr;
  };
  // A size and time comparison runs first, before any reading or decryption.
  if (FileChanged(fw)) return changed();
  // UINT64_MAX as the keep limit forces the image to be kept this time.
  TFirmwareLoad again = TLoader(codec, fw.file, load.formats, UINT64_MAX).Run();
  // A read problem reports its own cause rather than "changed".
  if (!again.Ok() && again.failure.step == TFirmwareStep::kFile) {
    failure = again.failure;
    return nullptr;
  }
  // The bytes that passed the check, and no others, go to the device.
  if (!again.Ok() || again.firmware.kind != fw.kind || again.firmware.crc != fw.crc ||
      again.firmware.stamp != fw.stamp || !again.firmware.image)
    return changed();
  load.later = again.firmware.image;
  return load.later;
}

bool FileChanged(const TFirmware& firmware) {
  const fs::path path = platform::PathFromUtf8(firmware.file);
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  // A file that cannot be sized, a missing one included, counts as changed.
  if (ec) return true;
  return StampOf(path, size) != firmware.stamp;
}

}  // namespace oskadi::ops
