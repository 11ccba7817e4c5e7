#include "cli/password.h"

#include <array>
#include <iostream>
#include <istream>
#include <optional>

#include "codec/codec.h"
#include "platform/console.h"
#include "platform/settings.h"
#include "platform/text.h"

namespace oskadi::cli {


std::u16string ObtainPassword(const Args& args, std::istream& in) {
  if (!args.Flag("--password-stdin")) return platform::LoadCodecPassword();
  std::string line;
  {
    std::optional<platform::EchoOff> quiet;
    if (&in == &std::cin) {
      quiet.emplace();
      if (quiet->Active()) std::cerr << "Password: " << std::flush;
    }
    std::getline(in, line);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty()) {
    platform::WipeString(line);
    throw UsageError("--password-stdin: no password on standard input");
  }
  std::u16string password = platform::Utf8ToUtf16(line);
  platform::WipeString(line);
  return password;
}

void ConfigureCodec(const Args& args, codec::TCodec& codec, codec::TCryptographicLibrary& library) {
  std::u16string password = ObtainPassword(args, std::cin);
  codec::ConfigureProgramCodec(codec, library, password);
  platform::WipeString(password);
}

}  // namespace oskadi::cli
