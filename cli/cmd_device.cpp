// flash / verify / backup / erase: the window's operations without the window,
// for a technician's script or a production line. The operations themselves
// are ops::TFlashOperations, driven here by a plain poll loop.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/device_choice.h"
#include "cli/device_run.h"
#include "cli/password.h"
#include "cli/signals.h"
#include "codec/codec.h"
#include "dfuse/library.h"
#include "platform/atomic_file.h"
#include "platform/file_error.h"
#include "platform/temp_dir.h"

namespace oskadi::cli {

namespace {

using namespace oskadi::dfuse;

// Refuses an output the backup could never write before the device is read
// for it: a file is really made in its place's folder, and removed.
std::optional<std::string> UnwritableOutput(const std::string& out) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::is_directory(out, ec)) return "is a folder";
  const fs::path parent = fs::absolute(platform::ResolveOutputPath(out), ec).parent_path();
  if (!fs::is_directory(parent, ec)) return "its folder " + parent.string() + " does not exist";
  try {
    platform::CheckOutputWritable(out);
  } catch (const platform::FileError& e) {
    return std::string("cannot be written: ") + e.what();
  }
  return std::nullopt;
}

int Run(const char* command, const Args& args, TJob job, bool all, bool needs_codec) {
  if (all && args.Value("--device")) throw UsageError("--all and --device exclude each other");
  if (!job.file.empty() && job.steps[0] != TStep::kBackup) {
    std::error_code ec;
    const auto status = std::filesystem::status(job.file, ec);
    if (!std::filesystem::is_regular_file(status)) {
      std::cerr << "oskadi-dfu " << command << ": " << job.file << ": "
                << (std::filesystem::exists(status) ? "not a regular file" : "no such file") << "\n";
      return kExitFileError;
    }
  }
  if (job.steps[0] == TStep::kBackup) {
    RefuseStandardOutput(job.file);
    if (const auto why = UnwritableOutput(job.file)) {
      std::cerr << "oskadi-dfu " << command << ": " << job.file << ": " << *why << "\n";
      return kExitFileError;
    }
  }

  codec::TCryptographicLibrary crypto;
  codec::TCodec codec;
  if (needs_codec) {
    ConfigureCodec(args, codec, crypto);
    codec.SetNewFileMode(0600);  // plain firmware goes only into the private folder
    try {
      platform::RemoveStaleTempFiles();
    } catch (const std::exception&) {
      // Not ours to fix here; the operation reports the folder if it matters.
    }
  }

  TDfuseLibrary library;  // outlives the runs: they hold operations of it
  const TChoice choice = ChooseDevices(command, args, all, library);
  if (choice.exit != kExitOk) return choice.exit;

  SignalScope signals;
  TConsole console(choice.paths.size());
  std::vector<std::unique_ptr<TDeviceRun>> runs;
  for (std::size_t i = 0; i < choice.paths.size(); ++i) {
    runs.push_back(std::make_unique<TDeviceRun>(library, console, i, choice.paths[i], choice.paths.size() > 1));
    runs.back()->ops.SetCodec(&codec);
  }
  // Every device is opened and mapped before any operation runs.
  for (auto& run : runs)
    if (!g_signal) Select(library, *run);
  for (auto& run : runs)
    if (!g_signal && !run->Done()) run->StartNext(job);

  for (;;) {
    bool running = false;
    for (auto& run : runs)
      if (!run->Done()) running = true;
    if (!running || g_signal) break;
    SleepPoll();
    if (g_signal) break;
    for (auto& run : runs)
      if (!run->Done()) run->Tick(job);
  }

  const int sig = g_signal;
  if (sig) {
    for (auto& run : runs) run->Interrupt();
    // The stops return at once; each device then gets its bounded time to
    // come back to idle. Another signal ends the wait (and us) at once.
    for (bool stopping = true; stopping;) {
      stopping = false;
      for (auto& run : runs)
        if (run->Stopping()) {
          run->ops.OperationCtlTimer();
          stopping = stopping || run->Stopping();
        }
      if (stopping) SleepPoll();
    }
    console.Finish();
    std::fprintf(stdout, "Interrupted (%s): the running operations were stopped as Abort does.\n",
                 SignalName(sig));
  }
  console.Finish();
  // One result line per device, after the log, for the person and for a script.
  if (runs.size() > 1) std::fputs("Summary:\n", stdout);
  for (auto& run : runs)
    std::fprintf(stdout, "%s%s: %s\n", runs.size() > 1 ? "  " : "", run->Path().c_str(), run->Result().c_str());
  std::fflush(stdout);
  if (sig) return sig == SIGINT ? kExitInterrupted : 128 + sig;
  for (auto& run : runs)
    if (run->Exit() != kExitOk) return run->Exit();
  return kExitOk;
}

}  // namespace

int RunFlash(const std::vector<std::string>& argv) {
  const Args args(argv, {"--verify", "--skip-unchanged", "--all", "--password-stdin"}, {"--device"});
  const auto& files = args.Expect(1, "FILE");
  TJob job{{TStep::kFlash}, files[0], args.Flag("--skip-unchanged")};
  if (args.Flag("--verify")) job.steps.push_back(TStep::kVerify);
  return Run("flash", args, job, args.Flag("--all"), true);
}

int RunVerify(const std::vector<std::string>& argv) {
  const Args args(argv, {"--password-stdin"}, {"--device"});
  const auto& files = args.Expect(1, "FILE");
  return Run("verify", args, {{TStep::kVerify}, files[0]}, false, true);
}

int RunBackup(const std::vector<std::string>& argv) {
  const Args args(argv, {"--password-stdin"}, {"--device"});
  const auto& files = args.Expect(1, "OUT");
  return Run("backup", args, {{TStep::kBackup}, files[0]}, false, true);
}

int RunErase(const std::vector<std::string>& argv) {
  const Args args(argv, {}, {"--device"});
  args.Expect(0, "nothing");
  return Run("erase", args, {{TStep::kErase}, {}}, false, false);
}

}  // namespace oskadi::cli
