// info / pack: how a vendor looks into a firmware release and makes one from
// raw binaries, through the same DfuSe file layer the program uses.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/commands.h"
#include "cli/escape.h"
#include "cli/password.h"
#include "cli/signals.h"
#include "codec/codec.h"
#include "dfuse/address_range.h"
#include "dfuse/error_text.h"
#include "dfuse/file/file_check.h"
#include "dfuse/file/file_format.h"
#include "dfuse/file/firmware_input.h"
#include "dfuse/result_codes.h"
#include "platform/atomic_file.h"
#include "platform/file_error.h"
#include "platform/read_file.h"
#include "platform/text.h"

namespace oskadi::cli {

namespace {

using namespace oskadi::dfuse;

std::string Hex(DWORD v, int digits) {
  char s[16];
  std::snprintf(s, sizeof s, "0x%0*X", digits, static_cast<unsigned>(v));
  return s;
}

struct WriterStream : codec::TStream {
  platform::AtomicFileWriter& writer;
  explicit WriterStream(platform::AtomicFileWriter& w) : writer(w) {}
  void Write(const void* p, std::size_t n) override { writer.Write(p, n); }
};

// A stream that hands the codec's plain bytes straight to the decoder: plain
// firmware is neither written nor kept.
struct DecoderStream : codec::TStream {
  TDfuFileDecoder& decoder;
  explicit DecoderStream(TDfuFileDecoder& d) : decoder(d) {}
  void Write(const void* p, std::size_t n) override { decoder.Add(std::span<const BYTE>(static_cast<const BYTE*>(p), n)); }
};

int PrintFile(const std::string& name, const TDfuFileDecoder& decoder, bool encrypted) {
  WORD vid = 0, pid = 0, version = 0;
  DWORD crc = 0;
  if (const DWORD rc = decoder.Check(vid, pid, version, crc); rc != DFU_FILE_NOERROR) {
    std::cerr << "oskadi-dfu info: " << Escaped(name) << ": " << HandleSTDFUErrCode("ParseDFU_File", rc) << "\n";
    return kExitFileError;
  }
  if (const DWORD rc = decoder.Structure(); rc != STDFUFILES_NOERROR) {
    std::cerr << "oskadi-dfu info: " << Escaped(name) << ": " << HandleSTDFUErrCode("STDFUFILES_OpenExistingDFUFile", rc)
              << "\n";
    return kExitFileError;
  }
  const auto& targets = decoder.Targets();
  std::cout << "File: " << Escaped(name) << (encrypted ? " (encrypted)" : " (plain)") << "\n"
            << "VID/PID: " << Hex(vid, 4) << "/" << Hex(pid, 4) << "\n"
            << "Version: " << Hex(version, 4) << "\n"
            << "CRC: " << Hex(crc, 8) << "\n"
            << "Images: " << targets.size() << "\n";
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto& t = targets[i];
    std::cout << "Image " << i << ": alternate " << int{t.alternate} << ", name \"" << Escaped(t.name) << "\", "
              << t.elements.size() << (t.elements.size() == 1 ? " element, " : " elements, ")
              << std::min<std::uint64_t>(t.bytes, 0xFFFFFFFF) << " bytes\n";
    for (const auto& e : t.elements)
      std::cout << "  " << Hex(static_cast<DWORD>(e.address), 8) << "  " << e.size << " bytes\n";
  }
  return kExitOk;
}

int Info(const std::vector<std::string>& argv) {
  const Args args(argv, {"--password-stdin"}, {});
  const std::string name = args.Expect(1, "FILE")[0];
  // Read in pieces, never whole, and only its structure kept: memory stays
  // the same whatever the file's size or the sizes it claims.
  TDfuFileDecoder plain;
  platform::ReadFileInPieces(platform::PathFromUtf8(name), [&](std::span<const BYTE> piece) { plain.Add(piece); });
  // A file that starts as a DfuSe file is taken as it is, damaged or not;
  // anything else is taken for an encrypted one.
  WORD vid, pid, version;
  DWORD crc;
  if (plain.Check(vid, pid, version, crc) != DFU_FILE_SIGNATURE_ERROR) return PrintFile(name, plain, false);
  codec::TCryptographicLibrary library;
  codec::TCodec codec;
  ConfigureCodec(args, codec, library);
  TDfuFileDecoder decrypted;
  DecoderStream out(decrypted);
  codec.Begin_DecryptMemory(out);
  platform::ReadFileInPieces(platform::PathFromUtf8(name), [&](std::span<const BYTE> piece) {
    codec.DecryptMemory(piece.data(), static_cast<std::int32_t>(piece.size()));
  });
  codec.End_DecryptMemory();
  return PrintFile(name, decrypted, true);
}

// pack's command line, in its order: --alt starts an image, --name and
// --element go to the image last started (alternate setting 0 before any).
struct PackElement {
  DWORD address;
  std::string file;
  std::vector<BYTE> data;  // --input's, as converted; a raw binary's are read as they are written
  bool input = false;  // --input: an Intel HEX or ELF file that holds its own addresses
  std::uint64_t size = 0;
};
struct PackImage {
  BYTE alternate = 0;
  std::string name;
  std::vector<PackElement> elements;
};
struct PackLine {
  std::optional<WORD> vid, pid, version;
  std::vector<PackImage> images;
  std::string output;
  bool encrypt = false;
  bool password_stdin = false;
};

PackLine ParsePack(const std::vector<std::string>& argv) {
  PackLine line;
  auto current = [&line]() -> PackImage& {
    if (line.images.empty()) line.images.emplace_back();
    return line.images.back();
  };
  for (std::size_t i = 0; i < argv.size(); ++i) {
    std::string opt = argv[i], value;
    const auto eq = opt.find('=');
    const bool inline_value = opt.rfind("--", 0) == 0 && eq != std::string::npos;
    if (inline_value) {
      value = opt.substr(eq + 1);
      opt = opt.substr(0, eq);
    }
    if (opt == "--encrypt" || opt == "--password-stdin") {
      if (inline_value) throw UsageError(opt + " takes no value");
      (opt == "--encrypt" ? line.encrypt : line.password_stdin) = true;
      continue;
    }
    const bool valued = opt == "--vid" || opt == "--pid" || opt == "--version" || opt == "--alt" ||
                        opt == "--name" || opt == "--element" || opt == "--input" || opt == "-o" ||
                        opt == "--output";
    if (!valued) throw UsageError(opt.rfind("-", 0) == 0 ? "unknown option " + opt : "unexpected argument " + opt);
    if (!inline_value) {
      if (i + 1 == argv.size()) throw UsageError(opt + " needs a value");
      value = argv[++i];
    }
    if (opt == "--vid") line.vid = static_cast<WORD>(ParseNumber(value, 0xFFFF, "--vid"));
    else if (opt == "--pid") line.pid = static_cast<WORD>(ParseNumber(value, 0xFFFF, "--pid"));
    else if (opt == "--version") line.version = static_cast<WORD>(ParseNumber(value, 0xFFFF, "--version"));
    else if (opt == "--alt") line.images.push_back({static_cast<BYTE>(ParseNumber(value, 255, "--alt")), {}, {}});
    else if (opt == "--name") current().name = value;
    else if (opt == "--output" || opt == "-o") line.output = value;
    else if (opt == "--input") current().elements.push_back({0, value, {}, true});
    else {
      const auto at = value.find('=');
      if (at == std::string::npos || at + 1 == value.size())
        throw UsageError("--element wants ADDRESS=FILE, not '" + value + "'");
      current().elements.push_back({ParseNumber(value.substr(0, at), 0xFFFFFFFF, "--element"), value.substr(at + 1), {}});
    }
  }
  if (!line.vid || !line.pid || !line.version) throw UsageError("--vid, --pid and --version are all needed");
  if (line.output.empty()) throw UsageError("no output file (-o OUT.dfu)");
  const bool any = std::any_of(line.images.begin(), line.images.end(),
                               [](const PackImage& image) { return !image.elements.empty(); });
  if (!any) throw UsageError("no --element or --input given");
  if (line.images.size() > 255) throw UsageError("a DfuSe file holds at most 255 images");
  return line;
}

// The encoder's own rule for element ranges (past 4 GiB, overlapping), asked
// first so that the message names the elements rather than a bare code.
void RefuseBadRanges(const PackImage& image) {
  std::vector<AddressRange> ranges;
  ranges.reserve(image.elements.size());
  for (const auto& e : image.elements) ranges.push_back({e.address, e.size});
  const RangeCheck check = CheckRanges(ranges);
  const auto named = [&](std::size_t i) { return Hex(image.elements[i].address, 8) + "=" + image.elements[i].file; };
  switch (check.fault) {
    case RangeFault::kNone: return;
    case RangeFault::kPast4GiB: throw UsageError("element " + named(check.index) + " runs past 4 GiB");
    case RangeFault::kOverlap:
      throw UsageError("elements " + named(check.other) + " and " + named(check.index) + " overlap (alternate " +
                       std::to_string(image.alternate) + ")");
  }
}

TargetLayout LayoutOf(const PackImage& p) {
  TargetLayout layout{p.alternate, p.name, {}};
  for (const auto& e : p.elements) layout.elements.push_back({e.address, e.size});
  return layout;
}

// A raw binary's bytes, in pieces, exactly as many as it had when measured.
void StreamRawElement(const PackElement& e, TDfuFileWriter& out) {
  const auto path = platform::PathFromUtf8(e.file);
  platform::RegularFile in(path);
  std::vector<BYTE> buffer(static_cast<std::size_t>(std::clamp<std::uint64_t>(e.size, 1, 1 << 20)));
  std::uint64_t left = e.size;
  while (left > 0) {
    ThrowIfInterrupted();  // the unfinished output goes with the writer
    const std::size_t n = in.ReadSome(buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size())));
    if (n == 0) break;
    out.Data(std::span<const BYTE>(buffer.data(), n));
    left -= n;
  }
  BYTE more;
  if (left != 0 || in.ReadSome(&more, 1) != 0)
    platform::ThrowFileError("Cannot read file", path, "it changed while it was read");
}

// why: the system's reason where the layer has one.
int FailWith(const std::string& what, DWORD rc, const std::string& why = {}) {
  std::cerr << "oskadi-dfu pack: " << Escaped(what) << ": " << HandleSTDFUErrCode("", rc).substr(1)
            << Escaped(why.empty() ? "" : ": " + why) << "\n";
  return kExitFileError;
}

int Pack(const std::vector<std::string>& argv) {
  PackLine line = ParsePack(argv);
  RefuseStandardOutput(line.output);
  for (auto& image : line.images) {
    std::vector<PackElement> elements;
    for (auto& e : image.elements) {
      if (!e.input) {
        // Measured now, read as it is written: the output's headers need
        // the sizes first, and memory stays the same whatever they are.
        const auto path = platform::PathFromUtf8(e.file);
        e.size = platform::RegularFile(path).Size();
        if (e.size > 0xFFFFFFFF) platform::ThrowFileError("Cannot read file", path, EFBIG);
        elements.push_back(std::move(e));
        continue;
      }
      const InputFormat format = DetectInputFormat(platform::PathFromUtf8(e.file));
      Image read;
      std::string error;
      if (format != InputFormat::kIntelHex && format != InputFormat::kElf)
        error = "neither an Intel HEX nor an ELF file; a raw binary goes in with --element ADDRESS=FILE";
      else
        ReadFirmwareInput(platform::PathFromUtf8(e.file), format, std::nullopt, read, error);
      if (!error.empty()) {
        std::cerr << "oskadi-dfu pack: " << e.file << ": " << error << "\n";
        return kExitFileError;
      }
      for (auto& r : read.elements) {
        const std::uint64_t size = r.data.size();
        elements.push_back({r.address, e.file, std::move(r.data), true, size});
      }
    }
    image.elements = std::move(elements);
    RefuseBadRanges(image);
  }
  std::vector<TargetLayout> layouts;
  for (const auto& p : line.images) {
    layouts.push_back(LayoutOf(p));
    if (const DWORD rc = TDfuFileWriter::Check(std::span(&layouts.back(), 1)); rc != STDFUFILES_NOERROR)
      return FailWith("cannot add alternate " + std::to_string(p.alternate), rc);
  }
  if (const DWORD rc = TDfuFileWriter::Check(layouts); rc != STDFUFILES_NOERROR)
    return FailWith("cannot make " + line.output, rc);

  // Encrypted, the same bytes go straight into the codec, so no plain copy
  // of the release is ever written. Either way the output appears only once
  // complete.
  codec::TCryptographicLibrary library;
  codec::TCodec codec;
  if (line.encrypt) {
    const Args args(line.password_stdin ? std::vector<std::string>{"--password-stdin"} : std::vector<std::string>{},
                    {"--password-stdin"}, {});
    ConfigureCodec(args, codec, library);
  }
  platform::AtomicFileWriter writer(platform::PathFromUtf8(line.output));
  WriterStream out(writer);
  SignalScope signals;
  if (line.encrypt) codec.Begin_EncryptMemory(out);
  TDfuFileWriter file(*line.vid, *line.pid, *line.version, std::move(layouts), [&](std::span<const BYTE> bytes) {
    if (!line.encrypt) return writer.Write(bytes.data(), bytes.size());
    constexpr std::size_t kChunk = 1 << 20;  // the codec takes 32-bit lengths
    for (std::size_t at = 0; at < bytes.size(); at += kChunk)
      codec.EncryptMemory(bytes.data() + at, static_cast<std::int32_t>(std::min(kChunk, bytes.size() - at)));
  });
  for (const auto& p : line.images)
    for (const auto& e : p.elements) {
      ThrowIfInterrupted();
      if (e.input)
        file.Data(e.data);
      else
        StreamRawElement(e, file);
    }
  file.Finish();
  if (line.encrypt) codec.End_EncryptMemory();
  writer.Commit();
  return kExitOk;
}

}  // namespace

int RunInfo(const std::vector<std::string>& args) { return Info(args); }
int RunPack(const std::vector<std::string>& args) { return Pack(args); }

}  // namespace oskadi::cli
