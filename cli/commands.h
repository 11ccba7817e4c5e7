#pragma once
#include <string>
#include <vector>

namespace oskadi::cli {

// Exit statuses a script can rely on.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;     // anything not classed below
inline constexpr int kExitUsage = 2;       // wrong command line
inline constexpr int kExitFileError = 3;   // a file missing, unreadable, damaged or unwritable
inline constexpr int kExitDeviceError = 4; // a device absent, refusing or failing
inline constexpr int kExitVerifyDiff = 5;  // the device does not hold the file's bytes
inline constexpr int kExitInterrupted = 130;  // Ctrl-C (SIGINT); SIGTERM, SIGHUP: 128 + signal

struct Command {
  const char* name;
  const char* summary;  // one line for the command list
  const char* usage;    // the whole --help text of the command
  int (*run)(const std::vector<std::string>& args);  // args after the command name
};

const std::vector<Command>& Commands();

// An output named "-" would be a file of that name, not standard output as
// the user may mean: refused with a UsageError.
void RefuseStandardOutput(const std::string& name);

// A raw binary (--address) that ends in a DFU suffix would have the suffix
// written as firmware: a UsageError unless `whole` (--raw-suffix) says to.
void RefuseRawSuffix(const std::string& file, bool whole);

// Each subcommand lives in its own unit and registers here.
int RunEncrypt(const std::vector<std::string>& args);
int RunDecrypt(const std::vector<std::string>& args);
int RunInfo(const std::vector<std::string>& args);
int RunPack(const std::vector<std::string>& args);
int RunList(const std::vector<std::string>& args);
int RunFlash(const std::vector<std::string>& args);
int RunVerify(const std::vector<std::string>& args);
int RunBackup(const std::vector<std::string>& args);
int RunErase(const std::vector<std::string>& args);
int RunLeave(const std::vector<std::string>& args);
int RunUnprotect(const std::vector<std::string>& args);
int RunStation(const std::vector<std::string>& args);
int RunLedger(const std::vector<std::string>& args);
int RunOptions(const std::vector<std::string>& args);

}  // namespace oskadi::cli
