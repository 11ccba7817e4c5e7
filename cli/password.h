#pragma once
#include <cstddef>
#include <iosfwd>
#include <string>

#include "cli/args.h"

namespace oskadi::codec {
class TCodec;
class TCryptographicLibrary;
}  // namespace oskadi::codec

namespace oskadi::cli {

// The longest password --password-stdin takes, in bytes of its line.
inline constexpr std::size_t kMaxPasswordBytes = 4096;

// The codec password: read from standard input with --password-stdin (never
// taken from the command line, where other users could see it), otherwise from
// the settings file. Throws platform::SettingsError, or UsageError for an
// empty line or one past kMaxPasswordBytes.
std::u16string ObtainPassword(const Args& args, std::istream& in);

// The program's codec, keyed with that password (wiped once used).
void ConfigureCodec(const Args& args, codec::TCodec& codec, codec::TCryptographicLibrary& library);

}  // namespace oskadi::cli
