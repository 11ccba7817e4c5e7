// encrypt / decrypt: how a vendor turns a plain DfuSe release into the
// encrypted file the program reads, and back.

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <set>

#include "cli/args.h"
#include "cli/commands.h"
#include "cli/escape.h"
#include "cli/password.h"
#include "cli/signals.h"
#include "codec/codec.h"
#include "dfuse/error_text.h"
#include "dfuse/file/file_format.h"
#include "dfuse/result_codes.h"
#include "platform/read_file.h"
#include "platform/text.h"

namespace oskadi::cli {

namespace {

using namespace oskadi::dfuse;

// Why decrypted bytes are no firmware: the key does not fit, or the input was
// never an encrypted DfuSe file. Either way nothing is written.
class NotDfuse : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Every firmware file holds a DfuSe file: decrypted bytes that fail its check
// or whose structure does not hold are garbage, not a firmware file. Judged
// as the bytes go by, in the one pass that decrypts them.
class DfuseResult final : public codec::TCodec::IOutputCheck {
 public:
  void Take(const void* data, std::size_t size) override { decoder_.Add({static_cast<const BYTE*>(data), size}); }
  void Accept() override {
    WORD vid = 0, pid = 0, version = 0;
    DWORD crc = 0;
    if (const DWORD rc = decoder_.Check(vid, pid, version, crc); rc != DFU_FILE_NOERROR)
      throw NotDfuse(HandleSTDFUErrCode("ParseDFU_File", rc));
    if (const DWORD rc = decoder_.Structure(); rc != STDFUFILES_NOERROR)
      throw NotDfuse(HandleSTDFUErrCode("STDFUFILES_OpenExistingDFUFile", rc));
  }

 private:
  TDfuFileDecoder decoder_;
};

int Transform(const std::vector<std::string>& argv, bool encrypt) {
  const char* command = encrypt ? "encrypt" : "decrypt";
  const std::set<std::string> flags{"--password-stdin", "--raw"};
  const Args args(argv, flags, {});
  const auto& files = args.Expect(2, encrypt ? "PLAIN and ENCRYPTED file names" : "ENCRYPTED and PLAIN file names");
  const std::filesystem::path input = platform::PathFromUtf8(files[0]), output = platform::PathFromUtf8(files[1]);
  RefuseStandardOutput(files[1]);
  std::error_code ec;
  if (!std::filesystem::exists(input, ec)) {
    std::cerr << "oskadi-dfu: " << Escaped(platform::PathText(input)) << ": no such file\n";
    return kExitFileError;
  }
  const bool raw = args.Flag("--raw");
  if (encrypt && !raw) {
    // What is encrypted must be a firmware file: anything else gives a file
    // that every other command refuses, found out only when it is used.
    TDfuFileDecoder decoder;
    std::string why;
    WORD vid = 0, pid = 0, version = 0;
    DWORD crc = 0;
    DWORD rc = ReadDfuFile(input, decoder, &why);
    if (rc != STDFUFILES_NOERROR) {
      std::cerr << "oskadi-dfu encrypt: " << Escaped(platform::PathText(input)) << ": "
                << (why.empty() ? std::string("cannot be read") : Escaped(why)) << "; nothing written\n";
      return kExitFileError;
    }
    std::string failed;
    if (rc = decoder.Check(vid, pid, version, crc); rc != DFU_FILE_NOERROR)
      failed = HandleSTDFUErrCode("ParseDFU_File", rc);
    else if (rc = decoder.Structure(); rc != STDFUFILES_NOERROR)
      failed = HandleSTDFUErrCode("STDFUFILES_OpenExistingDFUFile", rc);
    if (!failed.empty()) {
      std::cerr << "oskadi-dfu encrypt: " << Escaped(platform::PathText(input)) << ": not a DfuSe file (" << failed
                << "); nothing written (--raw encrypts any file)\n";
      return kExitFileError;
    }
  }
  if (!encrypt) {
    const std::uint64_t size = platform::RegularFile(input).Size();
    // Cut inside its nonce, a file holds no encrypted byte at all.
    if (size < codec::kNonceLength && (size > 0 || !raw)) {
      std::cerr << "oskadi-dfu decrypt: " << Escaped(platform::PathText(input)) << ": "
                << (raw ? "not an encrypted file" : "wrong password, or not an encrypted DfuSe file")
                << " (shorter than its " << codec::kNonceLength << "-byte nonce); nothing written\n";
      return kExitFileError;
    }
  }
  codec::TCryptographicLibrary library;
  codec::TCodec codec;
  ConfigureCodec(args, codec, library);
  SignalScope signals;
  // Ctrl-C ends the work between two pieces; the unfinished output goes with it.
  codec.SetOnProgress([](std::int64_t, std::int64_t) { ThrowIfInterrupted(); });
  try {
    if (encrypt) {
      codec.EncryptFile(input, output);
    } else if (raw) {
      codec.DecryptFile(output, input);
    } else {
      DfuseResult check;
      codec.DecryptFile(output, input, check);
    }
  } catch (const NotDfuse& e) {
    std::cerr << "oskadi-dfu " << command << ": " << Escaped(platform::PathText(input))
              << ": wrong password, or not an encrypted DfuSe file (" << e.what() << "); nothing written\n";
    return kExitFileError;
  }
  return kExitOk;
}

}  // namespace

int RunEncrypt(const std::vector<std::string>& args) { return Transform(args, true); }
int RunDecrypt(const std::vector<std::string>& args) { return Transform(args, false); }

}  // namespace oskadi::cli
