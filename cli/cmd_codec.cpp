// encrypt / decrypt: how a vendor turns a plain DfuSe release into the
// encrypted file the program reads, and back.
#include <filesystem>
#include <iostream>

#include "cli/args.h"
#include "cli/commands.h"
#include "cli/password.h"
#include "codec/codec.h"

namespace oskadi::cli {

namespace {

int Transform(const std::vector<std::string>& argv, bool encrypt) {
  const Args args(argv, {"--password-stdin"}, {});
  const auto& files = args.Expect(2, encrypt ? "PLAIN and ENCRYPTED file names" : "ENCRYPTED and PLAIN file names");
  const std::filesystem::path input = files[0], output = files[1];
  if (!std::filesystem::exists(input)) {
    std::cerr << "oskadi-dfu: " << input.string() << ": no such file\n";
    return kExitFileError;
  }
  codec::TCryptographicLibrary library;
  codec::TCodec codec;
  ConfigureCodec(args, codec, library);
  if (encrypt)
    codec.EncryptFile(input, output);
  else
    codec.DecryptFile(output, input);
  return kExitOk;
}

}  // namespace

int RunEncrypt(const std::vector<std::string>& args) { return Transform(args, true); }
int RunDecrypt(const std::vector<std::string>& args) { return Transform(args, false); }

}  // namespace oskadi::cli
