// flash / verify / backup / erase: the window's operations without the window,
// for a technician's script or a production line. The operations themselves
// are ops::TFlashOperations, driven here by a plain poll loop.
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/board_data.h"
#include "cli/board_line.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/device_choice.h"
#include "cli/device_run.h"
#include "cli/escape.h"
#include "cli/password.h"
#include "cli/signals.h"
#include "cli/station_display.h"
#include "codec/codec.h"
#include "dfuse/file/firmware_input.h"
#include "dfuse/layer/library.h"
#include "ops/firmware.h"
#include "platform/atomic_file.h"
#include "platform/file_error.h"
#include "platform/temp_dir.h"
#include "platform/text.h"

namespace oskadi::cli {

namespace {

using namespace oskadi::dfuse;

// Refuses an output the backup could never write before the device is read
// for it: a file is really made in its place's folder, and removed.
std::optional<std::string> UnwritableOutput(const std::string& out_name) {
  namespace fs = std::filesystem;
  const fs::path out = platform::PathFromUtf8(out_name);
  std::error_code ec;
  if (fs::is_directory(out, ec)) return "is a folder";
  const fs::path parent = fs::absolute(platform::ResolveOutputPath(out), ec).parent_path();
  if (!fs::is_directory(parent, ec)) return "its folder " + platform::PathText(parent) + " does not exist";
  try {
    platform::CheckOutputWritable(out);
  } catch (const platform::FileError& e) {
    return std::string("cannot be written: ") + e.what();
  }
  return std::nullopt;
}

// The name says raw binary; the content cannot (an encrypted file looks as random).
bool LooksLikeRawBinary(const std::string& file) {
  std::string ext = platform::PathText(platform::PathFromUtf8(file).extension());
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".bin" || ext == ".raw";
}

// The options every device command takes besides its own.
Args DeviceArgs(const std::vector<std::string>& argv, std::set<std::string> flags, std::set<std::string> valued) {
  valued.insert({"--device", "--serial"});
  return Args(argv, std::move(flags), std::move(valued), {"--wait"});
}

int Run(const char* command, const Args& args, TJob job, bool all, bool needs_codec, const TBoardData& board = {}) {
  if (all && args.Value("--device")) throw UsageError("--all and --device exclude each other");
  if (all && args.Value("--serial")) throw UsageError("--all and --serial exclude each other");
  if (args.Value("--device") && args.Value("--serial")) throw UsageError("--device and --serial exclude each other");
  if (!job.file.empty() && job.steps[0] != TStep::kBackup) {
    std::error_code ec;
    const auto status = std::filesystem::status(platform::PathFromUtf8(job.file), ec);
    if (!std::filesystem::is_regular_file(status)) {
      std::cerr << "oskadi-dfu " << command << ": " << Escaped(job.file) << ": "
                << (std::filesystem::exists(status) ? "not a regular file" : "no such file") << "\n";
      return kExitFileError;
    }
  }
  // What the firmware file is, before any device is touched: an address it
  // cannot take, or a raw binary without one, is the command line's fault.
  InputFormat format = InputFormat::kOther;
  if (!job.file.empty() && job.steps[0] != TStep::kBackup) {
    format = DetectInputFormat(platform::PathFromUtf8(job.file));
    if (job.raw_address && format != InputFormat::kOther)
      throw UsageError("--address is for raw binaries; " + job.file + " is " +
                       (format == InputFormat::kPlainDfuse ? "a " : "an ") + InputFormatName(format) +
                       ", which carries its own addresses");
    if (!job.raw_address && format == InputFormat::kOther && LooksLikeRawBinary(job.file))
      throw UsageError(job.file + ": a raw binary needs --address ADDR, the address of its first byte");
    if (job.raw_address) RefuseRawSuffix(job.file, args.Flag("--raw-suffix"));
    // Only an encrypted file needs the password.
    needs_codec = needs_codec && format == InputFormat::kOther && !job.raw_address;
  }
  if (job.steps[0] == TStep::kBackup) {
    RefuseStandardOutput(job.file);
    if (const auto why = UnwritableOutput(job.file)) {
      std::cerr << "oskadi-dfu " << command << ": " << Escaped(job.file) << ": " << Escaped(*why) << "\n";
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

  // The firmware, checked once before any device is touched: a file that
  // cannot be flashed is a file error whatever the devices do. Every device
  // is handed this one value; a large file's bytes are read only once a
  // device has been found whose memory takes them.
  std::shared_ptr<const ops::TFirmwareLoad> firmware;
  if (!job.file.empty() && job.steps[0] != TStep::kBackup) {
    firmware = std::make_shared<const ops::TFirmwareLoad>(ops::LoadFirmware(codec, job.file, {true, job.raw_address}));
    if (!firmware->Ok()) {
      std::cerr << "oskadi-dfu " << command << ": " << Escaped(firmware->failure.failure.message) << "\n";
      return kExitFileError;
    }
    board.CheckAgainst(firmware->firmware);
  }
  TDfuseLibrary library;  // outlives the runs: they hold operations of it
  SignalScope signals;     // from here: Ctrl-C also ends a wait for the device
  const TChoice choice = ChooseDevices(command, args, all, library);
  if (choice.exit != kExitOk) return choice.exit;

  TConsole console(choice.records.size());
  std::vector<std::unique_ptr<TDeviceRun>> runs;
  for (std::size_t i = 0; i < choice.records.size(); ++i) {
    runs.push_back(std::make_unique<TDeviceRun>(library, console, i, choice.records[i], choice.records.size() > 1));
    runs.back()->ops.SetCodec(&codec);
    runs.back()->ops.SetFirmwareFormats({true, job.raw_address});
    runs.back()->SetFirmware(firmware);
    runs.back()->FollowResets(library);
  }
  // Every device is opened and mapped before any operation runs.
  for (auto& run : runs)
    if (!g_signal) Select(library, *run);
  // Each device's own value, taken just before it is written: one nobody else gets.
  std::vector<std::string> stamps(runs.size());
  std::vector<std::string> board_ids(runs.size());
  if (board.ledger)
    for (auto& id : board_ids) id = NewBoardId();
  for (std::size_t i = 0; i < runs.size() && board.stamp; ++i)
    runs[i]->SetBeforeWrite([&board, &stamp = stamps[i], &id = board_ids[i]](TDeviceRun& run) {
      std::string why;
      const auto patch = board.TakeFor(run.Record()->serial, run.Path(), &stamp, &why, id);
      if (!patch) run.Fail(kExitFileError, "not flashed: no value to stamp: " + why);
      run.SetStamp(patch);
      return patch.has_value();
    });
  const auto started = std::chrono::steady_clock::now();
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
  // One result line per device, after the log, for the person and for a
  // script; a failure's goes to standard error as well.
  if (runs.size() > 1) std::fputs("Summary:\n", stdout);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const auto& run = runs[i];
    const std::string stamp = stamps.empty() || stamps[i].empty() ? "" : " (stamp " + stamps[i] + ")";
    std::fprintf(stdout, "%s%s: %s%s\n", runs.size() > 1 ? "  " : "", run->Path().c_str(),
                 Escaped(run->Result()).c_str(), Escaped(stamp).c_str());
    const std::string result = run->Exit() == kExitOk ? "ok" : FailureKind(*run);
    if (!stamps.empty() && !stamps[i].empty())
      board.source->Record(stamps[i], result, run->Record()->serial, run->Path());
  }
  std::fflush(stdout);
  // Each board a row of the line's ledger, as a station's: kept on this
  // machine when the database has gone away meanwhile.
  if (board.ledger) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    for (std::size_t i = 0; i < runs.size(); ++i) {
      TBoardLine line{board_ids[i], UtcTimestamp(), runs[i].get(), &firmware->firmware,
                      runs[i]->Exit() == kExitOk ? "ok" : FailureKind(*runs[i]), runs[i]->Result(), std::nullopt, seconds};
      if (board.stamp) line.stamp = stamps[i];
      try {
        board.ledger->Record(board_ids[i], BoardLineJson(line));
      } catch (const std::exception& e) {
        std::fprintf(stderr, "oskadi-dfu %s: %s: the ledger's row could not be kept: %s\n", command,
                     runs[i]->Path().c_str(), Escaped(e.what()).c_str());
      }
    }
    if (!board.ledger->Flush()) std::fprintf(stderr, "oskadi-dfu %s: %s\n", command, WaitingRowsText(board.ledger->Waiting()).c_str());
  }
  for (auto& run : runs)
    if (run->Exit() != kExitOk)
      std::fprintf(stderr, "oskadi-dfu %s: %s: %s\n", command, run->Path().c_str(), Escaped(run->Result()).c_str());
  if (sig) return sig == platform::kStopInterrupt ? kExitInterrupted : 128 + sig;
  for (auto& run : runs)
    if (run->Exit() != kExitOk) return run->Exit();
  return kExitOk;
}

std::optional<DWORD> RawAddress(const Args& args) {
  if (args.Flag("--raw-suffix") && !args.Value("--address")) throw UsageError("--raw-suffix goes with --address");
  const auto text = args.Value("--address");
  if (!text) return std::nullopt;
  return ParseNumber(*text, 0xFFFFFFFF, "--address");
}

}  // namespace

void RefuseRawSuffix(const std::string& file, bool whole) {
  if (whole) return;
  std::optional<TrailingSuffix> suffix;
  try {
    suffix = TrailingDfuSuffix(platform::PathFromUtf8(file));
  } catch (const platform::FileError&) {
    return;  // the firmware's own read says why, as a file error
  }
  if (!suffix) return;
  char id[16];
  std::snprintf(id, sizeof id, "%04X:%04X", suffix->idVendor, suffix->idProduct);
  throw UsageError(file + " ends in a DFU suffix (" + std::to_string(suffix->bLength) + " bytes, for " + id +
                   "), which --address would write into the device as firmware; remove it (dfu-suffix -D " + file +
                   ") or add --raw-suffix to take the file whole, suffix included");
}

int RunFlash(const std::vector<std::string>& argv) {
  const Args args = DeviceArgs(argv, {"--verify", "--skip-unchanged", "--all", "--password-stdin", "--leave", "--raw-suffix"},
                               {"--leave-address", "--address", kLedgerOption, kStampOption, kStampFromOption, kStampStepOption, kKeepOption});
  const auto& files = args.Expect(1, "FILE");
  TJob job{{TStep::kFlash}, files[0], RawAddress(args)};
  job.skip_unchanged = args.Flag("--skip-unchanged");
  if (args.Flag("--verify")) job.steps.push_back(TStep::kVerify);
  if (const auto address = args.Value("--leave-address")) {
    if (!args.Flag("--leave")) throw UsageError("--leave-address goes with --leave");
    job.leave_address = ParseNumber(*address, 0xFFFFFFFF, "--leave-address");
  }
  if (args.Flag("--leave")) job.steps.push_back(TStep::kLeave);
  const TBoardData board = TBoardData::FromArgs(args);
  job.keep = board.keep;
  if (!job.keep.empty()) job.steps.insert(job.steps.begin(), TStep::kKeep);
  return Run("flash", args, job, args.Flag("--all"), true, board);
}

int RunVerify(const std::vector<std::string>& argv) {
  const Args args = DeviceArgs(argv, {"--password-stdin", "--raw-suffix"}, {"--address"});
  const auto& files = args.Expect(1, "FILE");
  return Run("verify", args, {{TStep::kVerify}, files[0], RawAddress(args)}, false, true);
}

int RunBackup(const std::vector<std::string>& argv) {
  const Args args = DeviceArgs(argv, {"--password-stdin"}, {});
  const auto& files = args.Expect(1, "OUT");
  return Run("backup", args, {{TStep::kBackup}, files[0], {}}, false, true);
}

int RunErase(const std::vector<std::string>& argv) {
  const Args args = DeviceArgs(argv, {"--mass"}, {});
  args.Expect(0, "nothing");
  return Run("erase", args, {{args.Flag("--mass") ? TStep::kMassErase : TStep::kErase}, {}, {}}, false, false);
}

int RunLeave(const std::vector<std::string>& argv) {
  const Args args = DeviceArgs(argv, {}, {"--address"});
  args.Expect(0, "nothing");
  TJob job{{TStep::kLeave}, {}, {}};
  if (const auto address = args.Value("--address")) job.leave_address = ParseNumber(*address, 0xFFFFFFFF, "--address");
  return Run("leave", args, job, false, false);
}

int RunUnprotect(const std::vector<std::string>& argv) {
  const Args args = DeviceArgs(argv, {"--force"}, {"--timeout"});
  args.Expect(0, "nothing");
  if (!args.Flag("--force"))
    throw UsageError("removing the read protection erases the device's whole memory; add --force to do it");
  TJob job{{TStep::kUnprotect}, {}, {}};
  if (const auto text = args.Value("--timeout")) {
    char* end = nullptr;
    const double seconds = std::strtod(text->c_str(), &end);
    if (text->empty() || *end || !(seconds > 0) || seconds > 1e6)
      throw UsageError("--timeout: not a number of seconds: '" + *text + "'");
    job.back_within = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
  }
  return Run("unprotect", args, job, false, false);
}

}  // namespace oskadi::cli
