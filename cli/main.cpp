// oskadi-dfu: the companion tool of Oskadi Flash for firmware files and devices.
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/commands.h"
#include "cli/escape.h"
#include "cli/signals.h"
#include "oskadi_version.h"
#include "platform/console.h"
#include "platform/file_error.h"
#include "platform/settings.h"
#include "platform/system.h"

namespace {

using namespace oskadi::cli;

// Each command gets one line: two spaces, its name padded with spaces to ten columns, then its
// summary. For example "info" becomes "info      ", so the summaries line up.
void PrintHelp(std::ostream& out) {
  out << "Usage: oskadi-dfu COMMAND [OPTIONS] [ARGUMENTS]\n"
         "       oskadi-dfu --help | --version\n\nCommands:\n";
  for (const auto& c : Commands()) {
    std::string name = c.name;
    name.resize(10, ' ');
    out << "  " << name << c.summary << "\n";
  }
  out << "\n'oskadi-dfu COMMAND --help' describes a command.\n";
}

// Only the command's own arguments are scanned. A "--" ends the scan, so a later "--help" is left
// to the command as an ordinary argument, for example a file of that name.
bool WantsHelp(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--") return false;
    if (a == "--help" || a == "-h") return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  oskadi::platform::UseUtf8Console();
  std::vector<std::string> args = oskadi::platform::Arguments(argc, argv);
  // No arguments at all is a usage error, so help goes to standard error with kExitUsage. Help
  // that was asked for goes to standard output and succeeds.
  if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    PrintHelp(args.empty() ? std::cerr : std::cout);
    return args.empty() ? kExitUsage : kExitOk;
  }
  if (args[0] == "--version") {
    std::cout << "oskadi-dfu (Oskadi Flash) " OSKADI_VERSION "\n";
    return kExitOk;
  }
  const Command* command = nullptr;
  for (const auto& c : Commands())
    if (args[0] == c.name) command = &c;
  if (!command) {
    std::cerr << "oskadi-dfu: unknown command '" << args[0] << "'\n";
    PrintHelp(std::cerr);
    return kExitUsage;
  }
  // The command name is dropped here, so WantsHelp and run() see only what follows it.
  args.erase(args.begin());
  if (WantsHelp(args)) {
    std::cout << command->usage;
    return kExitOk;
  }
  oskadi::platform::WritesFailPastSizeLimit();
  // Handlers go from the most specific to the least. Interrupted derives from std::runtime_error,
  // so it must come before the final std::exception handler or that handler would take it.
  try {
    return command->run(args);
  } catch (const Interrupted& e) {
    std::cerr << "oskadi-dfu " << command->name << ": " << Escaped(e.what()) << "; the output was not written\n";
    // Ctrl-C exits with kExitInterrupted. Any other stop signal exits with 128 plus its number, so
    // a signal numbered 15 gives 143.
    return e.Signal() == oskadi::platform::kStopInterrupt ? kExitInterrupted : 128 + e.Signal();
  } catch (const UsageError& e) {
    std::cerr << "oskadi-dfu " << command->name << ": " << Escaped(e.what()) << "\n"
              << "Try 'oskadi-dfu " << command->name << " --help'.\n";
    return kExitUsage;
  } catch (const oskadi::platform::FileError& e) {
    std::cerr << "oskadi-dfu " << command->name << ": " << Escaped(e.what()) << "\n";
    return kExitFileError;
  } catch (const oskadi::platform::SettingsError& e) {
    // Its lines list the places searched.
    std::cerr << "oskadi-dfu " << command->name << ": " << EscapedLines(e.what()) << "\n";
    return kExitFileError;
  } catch (const std::exception& e) {
    std::cerr << "oskadi-dfu " << command->name << ": " << Escaped(e.what()) << "\n";
    return kExitFailure;
  }
}
