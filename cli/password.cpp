/*
 * Gets the codec password from the settings file or, with --password-stdin, from one line of the
 * given stream, and keys the program's codec with it. Each copy of the secret is wiped with
 * platform::WipeString once it is converted or rejected.
 */
#include "cli/password.h"

#include <array>
#include <iostream>
#include <istream>
#include <optional>
#include <string>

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
    // Echo is turned off only for the real standard input. The guard ends with this block, so the
    // terminal is restored before any error below is thrown.
    if (&in == &std::cin) {
      quiet.emplace();
      if (quiet->Active()) std::cerr << "Password: " << std::flush;
    }
    // One line, taken a character at a time up to the bound: a file piped
    // in by mistake is refused without being read whole, never cut short.
    line.reserve(kMaxPasswordBytes + 1);
    // Reading stops once the line holds kMaxPasswordBytes + 1 bytes. A 5000-byte line therefore
    // reads 4097 bytes and fails the size check below.
    for (char c; line.size() <= kMaxPasswordBytes && in.get(c) && c != '\n';) line.push_back(c);
  }
  // A CRLF line ending leaves a trailing carriage return, which is not part of the password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > kMaxPasswordBytes) {
    platform::WipeString(line);
    throw UsageError("--password-stdin: the password is longer than " + std::to_string(kMaxPasswordBytes) +
                     " bytes; standard input holds one line with the password alone");
  }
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
