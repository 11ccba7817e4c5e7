#pragma once
#include <iosfwd>
#include <string>

#include "cli/args.h"

namespace oskadi::cli {

// The codec password: read from standard input with --password-stdin (never
// taken from the command line, where other users could see it), otherwise from
// the settings file. Throws platform::SettingsError or UsageError.
std::u16string ObtainPassword(const Args& args, std::istream& in);

}  // namespace oskadi::cli
