// flash / verify / backup / erase: the window's operations without the window,
// for a technician's script or a production line. The operations themselves
// are ops::TFlashOperations, driven here by a plain poll loop.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/commands.h"
#include "cli/password.h"
#include "codec/codec.h"
#include "dfuse/error_text.h"
#include "dfuse/library.h"
#include "dfuse/permission_hint.h"
#include "dfuse/result_codes.h"
#include "dfuse/usb_watch.h"
#include "ops/device_selection.h"
#include "ops/flash_operations.h"
#include "platform/temp_dir.h"
#include "platform/text.h"

namespace oskadi::cli {

namespace {

using namespace oskadi::dfuse;
using ops::TOutcome;

// The window's default DFU interface GUID, passed along as the window passes it.
constexpr long kPollMs = 100;

// ---- Ctrl-C -----------------------------------------------------------------

std::atomic<int> g_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

void OnSignal(int sig) {
  int none = 0;
  g_signal.compare_exchange_strong(none, sig);
  // A second Ctrl-C means "now": the next one ends the program at once.
  signal(sig, SIG_DFL);
}

// SIGINT, SIGTERM and SIGHUP only raise a flag: the loop stops the operations
// itself, so the device is told to abort instead of being left mid-transfer.
// A reader that goes away (`| head`) must not end us mid-transfer either.
class SignalScope {
 public:
  SignalScope() {
    g_signal = 0;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &sa, &old_[i]);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old_pipe_);
  }
  ~SignalScope() {
    for (std::size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &old_[i], nullptr);
    sigaction(SIGPIPE, &old_pipe_, nullptr);
  }
  SignalScope(const SignalScope&) = delete;
  SignalScope& operator=(const SignalScope&) = delete;

 private:
  static constexpr std::array<int, 3> kSignals = {SIGINT, SIGTERM, SIGHUP};
  std::array<struct sigaction, 3> old_{};
  struct sigaction old_pipe_ {};
};

const char* SignalName(int sig) { return sig == SIGINT ? "Ctrl-C" : sig == SIGTERM ? "SIGTERM" : "SIGHUP"; }

void SleepPoll() {
  timespec t{0, kPollMs * 1000000L};
  nanosleep(&t, nullptr);  // a signal cuts it short, which is what we want
}

// ---- Output -----------------------------------------------------------------

// Log lines go to standard output. Progress is a bar redrawn in place on a
// terminal (standard error first, so that a piped log stays clean), else a
// plain line at every tenth.
class TConsole {
 public:
  explicit TConsole(std::size_t devices) : slots_(devices) {
    if (isatty(STDERR_FILENO)) bar_ = stderr;
    else if (isatty(STDOUT_FILENO)) bar_ = stdout;
  }

  // `prefix` is empty when only one device takes part.
  void Log(const std::string& prefix, std::string text) {
    ClearBar();
    for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.replace(at, 2, "\n");
    std::size_t start = 0;
    do {
      const std::size_t end = text.find('\n', start);
      std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      std::fprintf(stdout, "%s%s\n", prefix.c_str(), line.c_str());
      start = end == std::string::npos ? std::string::npos : end + 1;
    } while (start != std::string::npos && start < text.size());
    std::fflush(stdout);
    DrawBar();
  }

  void StartStep(std::size_t slot, const std::string& label) {
    slots_[slot] = Slot{label, 0, {}, -1, true};
  }
  void EndStep(std::size_t slot) {
    slots_[slot].active = false;
    ClearBar();
    DrawBar();
  }

  void Progress(std::size_t slot, const std::string& prefix, int percent, const std::string& bytes) {
    Slot& s = slots_[slot];
    s.percent = std::clamp(percent, 0, 100);
    s.bytes = bytes;
    if (bar_) {
      ClearBar();
      DrawBar();
      return;
    }
    if (s.percent / 10 == s.printed_tenth) return;
    s.printed_tenth = s.percent / 10;
    std::fprintf(stdout, "%s%s %d%%%s\n", prefix.c_str(), s.label.c_str(), s.percent,
                 bytes.empty() ? "" : ("  " + bytes).c_str());
    std::fflush(stdout);
  }

  void Finish() { ClearBar(); }

 private:
  struct Slot {
    std::string label;
    int percent = 0;
    std::string bytes;
    int printed_tenth = -1;
    bool active = false;
  };

  void ClearBar() {
    if (!bar_ || !drawn_) return;
    std::fputs("\r\033[K", bar_);
    std::fflush(bar_);
    drawn_ = false;
  }

  void DrawBar() {
    if (!bar_) return;
    std::string line;
    if (slots_.size() == 1) {
      const Slot& s = slots_[0];
      if (!s.active) return;
      constexpr int kWidth = 30;
      const int filled = s.percent * kWidth / 100;
      line = s.label + " [" + std::string(static_cast<std::size_t>(filled), '#') +
             std::string(static_cast<std::size_t>(kWidth - filled), ' ') + "] " + std::to_string(s.percent) + "%";
      if (!s.bytes.empty()) line += "  " + s.bytes;
    } else {
      for (std::size_t i = 0; i < slots_.size(); ++i)
        if (slots_[i].active)
          line += (line.empty() ? "" : "  ") + std::to_string(i) + ":" + slots_[i].label + " " +
                  std::to_string(slots_[i].percent) + "%";
      if (line.empty()) return;
    }
    std::fputs(line.c_str(), bar_);
    std::fflush(bar_);
    drawn_ = true;
  }

  std::vector<Slot> slots_;
  FILE* bar_ = nullptr;
  bool drawn_ = false;
};

// ---- One device ---------------------------------------------------------------

enum class TStep { kFlash, kVerify, kBackup, kErase };

const char* StepLabel(TStep s) {
  switch (s) {
    case TStep::kFlash: return "flash";
    case TStep::kVerify: return "verify";
    case TStep::kBackup: return "backup";
    case TStep::kErase: return "erase";
  }
  return "";
}

struct TJob {
  std::vector<TStep> steps;  // run one after the other on each device
  std::string file;          // the firmware file, or the backup's output
};

class TDeviceRun final : public ops::IOperationHost {
 public:
  TDeviceRun(IDfuseLibrary& dfu, TConsole& console, std::size_t slot, std::string path, bool prefixed)
      : ops(dfu, *this),
        path_(std::move(path)),
        prefix_(prefixed ? path_ + ": " : ""),
        console_(console),
        slot_(slot) {}

  void Log(const std::string& text) override { console_.Log(prefix_, text); }
  std::optional<std::string> SelectedDeviceLink() override { return path_; }
  void ShowProgress(int percent, const std::string& bytes) override {
    console_.Progress(slot_, prefix_, percent, bytes);
  }

  const std::string& Path() const { return path_; }
  bool Running() const { return ops.m_OperationCode != 0; }
  bool Done() const { return exit_.has_value(); }
  int Exit() const { return exit_.value_or(kExitOk); }
  const std::string& Result() const { return result_; }

  void Fail(int code, const std::string& why) {
    exit_ = code;
    result_ = why;
    console_.EndStep(slot_);
  }
  void Succeed(const std::string& what) {
    exit_ = kExitOk;
    result_ = what;
    console_.EndStep(slot_);
  }

  // Launches steps_[next_]; a refusal ends this device's run.
  void StartNext(const TJob& job) {
    const TStep step = job.steps[next_++];
    step_ = step;
    console_.StartStep(slot_, StepLabel(step));
    try {
      switch (step) {
        case TStep::kFlash: ops.Download(job.file); break;
        case TStep::kVerify: ops.Verify(job.file); break;
        case TStep::kBackup: ops.Upload(job.file); break;
        case TStep::kErase: ops.Erase(); break;
      }
    } catch (const std::exception& e) {
      // Only the firmware file's decryption or its temporary copy throw here.
      Log(e.what());
      Fail(kExitFileError, std::string(StepLabel(step)) + " failed: file error");
      return;
    }
    if (Running()) return;
    const bool file_step = step == TStep::kFlash || step == TStep::kVerify;
    if (ops.Outcome() == TOutcome::kNotLaunched && ops.LaunchRefused())
      Fail(kExitDeviceError, std::string(StepLabel(step)) + " failed: device error");
    else
      Fail(file_step ? kExitFileError : kExitDeviceError,
           std::string(StepLabel(step)) + " failed: " + (file_step ? "file error" : "device error"));
  }

  // One poll; at the end of a step, the next one or the verdict.
  void Tick(const TJob& job) {
    try {
      ops.OperationCtlTimer();
    } catch (const std::exception& e) {
      // The backup was read but could not be written out.
      Log(e.what());
      Fail(kExitFileError, "backup failed: the file could not be written");
      return;
    }
    if (Running()) return;
    switch (ops.Outcome()) {
      case TOutcome::kCompleted:
        if (next_ < job.steps.size()) {
          console_.EndStep(slot_);
          StartNext(job);
          return;
        }
        Succeed(SuccessText(job));
        return;
      case TOutcome::kVerifyDifferent: Fail(kExitVerifyDiff, "verify difference"); return;
      case TOutcome::kBackupFailed: Fail(kExitFileError, "backup failed: the file could not be written"); return;
      case TOutcome::kAborted: Fail(kExitInterrupted, "interrupted"); return;
      default: Fail(kExitDeviceError, std::string(StepLabel(step_)) + " failed: device error"); return;
    }
  }

  void Interrupt() {
    if (Done()) return;
    if (Running()) {
      ops.Abort();
      Fail(kExitInterrupted, std::string(StepLabel(step_)) + " interrupted; stopped as Abort does");
    } else {
      Fail(kExitInterrupted, "interrupted before it started");
    }
  }

  ops::TFlashOperations ops;

 private:
  std::string SuccessText(const TJob& job) const {
    if (job.steps.size() == 2) return "flashed and verified";
    switch (job.steps[0]) {
      case TStep::kFlash: return "flashed";
      case TStep::kVerify: return "verified";
      case TStep::kBackup: return "backed up to " + job.file;
      case TStep::kErase: return "erased";
    }
    return "done";
  }

  std::string path_, prefix_;
  TConsole& console_;
  std::size_t slot_;
  std::size_t next_ = 0;
  TStep step_ = TStep::kFlash;
  std::optional<int> exit_;
  std::string result_;
};

// ---- Choosing devices ------------------------------------------------------------

struct TChoice {
  std::vector<std::string> paths;
  int exit = kExitOk;  // non-zero: nothing to run on, the reason printed
};

TChoice ChooseDevices(const char* command, const Args& args, bool all) {
  TChoice choice;
  std::string why;
  const auto ctx = usb::UsbContext::Create(&why);
  if (!ctx) {
    std::cerr << "oskadi-dfu " << command << ": USB is not available: " << why << "\n";
    choice.exit = kExitDeviceError;
    return choice;
  }
  const auto entries = usb::ListDfuDevices(*ctx);
  const auto wanted = args.Value("--device");
  if (entries.empty()) {
    std::cerr << "oskadi-dfu " << command << ": No DFU device found.\n";
    choice.exit = kExitDeviceError;
  } else if (all) {
    for (const auto& e : entries) choice.paths.push_back(e.path);
  } else if (wanted) {
    const bool index = !wanted->empty() && std::all_of(wanted->begin(), wanted->end(),
                                                        [](unsigned char c) { return std::isdigit(c); });
    if (index) {
      const unsigned long long i = wanted->size() <= 6 ? std::stoull(*wanted) : entries.size();
      if (i < entries.size()) choice.paths.push_back(entries[i].path);
    } else {
      for (const auto& e : entries)
        if (e.path == *wanted) choice.paths.push_back(e.path);
    }
    if (choice.paths.empty()) {
      std::cerr << "oskadi-dfu " << command << ": no DFU device " << (index ? "with index " : "at ") << *wanted
                << " (see 'oskadi-dfu list')\n";
      choice.exit = kExitDeviceError;
    }
  } else if (entries.size() > 1) {
    std::cerr << "oskadi-dfu " << command << ": " << entries.size()
              << " DFU devices are present; choose one with --device PATH|INDEX (see 'oskadi-dfu list')\n";
    choice.exit = kExitDeviceError;
  } else {
    choice.paths.push_back(entries[0].path);
  }
  return choice;
}

// Opens the device and reads its map as the window's selection does; on a
// refusal says why, naming the udev rule when the system denied access.
bool Select(TDfuseLibrary& library, TDeviceRun& run) {
  const ops::TSelection s = ops::SelectDeviceForOperations(library, run.Path(), run.ops, run, {}, [&](HANDLE& h) {
    DWORD interface_number = 0, alternates = 0;
    DFU_FUNCTIONAL_DESCRIPTOR desc{};
    const DWORD rc = library.STDFU_GetDFUDescriptor(&h, &interface_number, &alternates, &desc);
    run.Log(HandleSTDFUErrCode("[I]STDFU_GetDFUDescriptor", rc));
  });
  if (!s.Selected()) {
    const std::string hint = PermissionHintFor(library.Devices().LastErrorText());
    run.Fail(kExitDeviceError, hint.empty() ? "cannot be opened or its memory map read" : hint);
    return false;
  }
  ops::ParseGuid(ops::DEFAULT_DFU_GUID, run.ops.DFU_GUID);
  if (!run.ops.CheckSelection()) {
    run.Fail(kExitDeviceError, "its memory map could not be read");
    return false;
  }
  return true;
}

// ---- The command ----------------------------------------------------------------

// Refuses an output the backup could never write before the device is read for it.
std::optional<std::string> UnwritableOutput(const std::string& out) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::is_directory(out, ec)) return "is a folder";
  const fs::path parent = fs::absolute(fs::path(out), ec).parent_path();
  if (!fs::is_directory(parent, ec)) return "its folder " + parent.string() + " does not exist";
  if (access(parent.c_str(), W_OK | X_OK) != 0) return "its folder " + parent.string() + " is not writable";
  if (fs::exists(out, ec) && access(out.c_str(), W_OK) != 0) return "is not writable";
  return std::nullopt;
}

int Run(const char* command, const Args& args, TJob job, bool all, bool needs_codec) {
  if (all && args.Value("--device")) throw UsageError("--all and --device exclude each other");
  if (!job.file.empty() && job.steps[0] != TStep::kBackup) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(job.file, ec)) {
      std::cerr << "oskadi-dfu " << command << ": " << job.file << ": no such file\n";
      return kExitFileError;
    }
  }
  if (job.steps[0] == TStep::kBackup) {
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

  const TChoice choice = ChooseDevices(command, args, all);
  if (choice.exit != kExitOk) return choice.exit;

  SignalScope signals;
  TDfuseLibrary library;  // outlives the runs: they hold operations of it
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
  const Args args(argv, {"--verify", "--all", "--password-stdin"}, {"--device"});
  const auto& files = args.Expect(1, "FILE");
  TJob job{{TStep::kFlash}, files[0]};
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
