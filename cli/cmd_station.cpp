// station: a production line's flashing station. It waits for DFU devices and
// flashes each one as it arrives, several at once, with the same operations
// as `flash`, until Ctrl-C or until --count devices have been handled.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/board_data.h"
#include "cli/board_line.h"
#include "cli/commands.h"
#include "cli/device_choice.h"
#include "cli/device_run.h"
#include "cli/escape.h"
#include "cli/password.h"
#include "cli/signals.h"
#include "cli/station_display.h"
#include "dfuse/address_range.h"
#include "codec/codec.h"
#include "dfuse/file/firmware_input.h"
#include "dfuse/layer/library.h"
#include "dfuse/usb/registry.h"
#include "dfuse/usb/watch.h"
#include "ops/firmware.h"
#include "platform/append_file.h"
#include "platform/file_error.h"
#include "platform/read_file.h"
#include "platform/system.h"
#include "platform/temp_dir.h"
#include "platform/text.h"

namespace oskadi::cli {

namespace {

using namespace oskadi::dfuse;
using Clock = std::chrono::steady_clock;

// Said at once, in the system's words, when the file cannot even be opened.
std::optional<std::string> Unopenable(const std::string& file) {
  try {
    platform::RegularFile opened(platform::PathFromUtf8(file));
  } catch (const platform::FileError& e) {
    return e.Reason();
  }
  return std::nullopt;
}



// The JSON Lines log: one object per handled device, appended and flushed
// line by line, so that a crash or a pulled plug loses at most the line
// being written.
class TStationLog {
 public:
  bool Open(const std::string& path, std::string* why) { return file_.Open(platform::PathFromUtf8(path), why); }
  bool Enabled() const { return file_.IsOpen(); }

  // False when the line could not be written whole.
  bool Write(const std::string& line) { return file_.Write(line + "\n"); }

 private:
  platform::AppendFile file_;
};

// Devices as the watcher reports them, from its thread to the station's loop.
class TArrivals {
 public:
  void Push(const usb::UsbDfuWatcher::Event& e) {
    std::lock_guard lock(mutex_);
    events_.push_back(e);
  }
  std::deque<usb::UsbDfuWatcher::Event> Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::deque<usb::UsbDfuWatcher::Event> events_;
};

struct TStationRun {
  std::unique_ptr<TDeviceRun> run;
  TJob job;           // the station's, read back first for a serial seen before
  std::string board_id;  // in its log line and its ledger row
  bool seen = false;  // its serial was flashed here before
  std::optional<std::string> stamp;  // the value it was given
  std::vector<dfuse::BYTE> stamp_bytes;  // a new value's, as written
  std::size_t slot = 0;
  usb::DeviceRegistry::Record record;
  std::string start_time;
  Clock::time_point started;
  bool reported = false;
};

class TStation {
 public:
  TStation(const Args& args, std::shared_ptr<const ops::TFirmwareLoad> load, TJob job, const TBoardData& board,
           TStationLog& log, TDfuseLibrary& library, codec::TCodec& codec)
      : load_(std::move(load)),
        board_(board), fw_(load_->firmware), name_(platform::PathText(platform::PathFromUtf8(fw_.file).filename())),
        job_(std::move(job)), log_(log), library_(library), codec_(codec), display_(stdout) {
    again_ = args.Flag("--again");
    if (const auto count = args.Value("--count")) count_ = ParseCount(*count);
  }

  int Run(usb::DeviceRegistry& registry, TArrivals& arrivals) {
    display_.Event("Station ready: " + Escaped(name_) + " (" + std::to_string(fw_.stamp.size) + " bytes, CRC " + Crc() +
                   "). Plug in DFU devices; Ctrl-C ends.");
    for (const auto& record : registry.Records(usb::kProtocolDfuMode)) Arrive(record);
    while (!g_signal && !Finished()) {
      SleepPoll();
      if (g_signal) break;
      for (const auto& e : arrivals.Take()) {
        if (e.arrived && e.protocol == usb::kProtocolDfuMode && e.record) Arrive(e.record);
        else if (!e.arrived) Leave(e.path);
      }
      for (auto& r : runs_) {
        if (!r.run->Done()) r.run->Tick(r.job);
        if (r.run->Done() && !r.reported) Report(r);
      }
      Reap();
      // Not while boards are at work: a connection attempt may wait its timeout out.
      if (away_ && runs_.empty()) RetryLedger(registry);
      display_.Refresh();
    }
    const int sig = g_signal;
    if (sig) Interrupt();
    display_.Finish();
    Summary();
    if (board_.ledger && !board_.ledger->Flush()) {
      std::fprintf(stdout, "%s\n", WaitingRowsText(board_.ledger->Waiting()).c_str());
      std::fflush(stdout);
    }
    if (sig && interrupted_work_) return sig == platform::kStopInterrupt ? kExitInterrupted : 128 + sig;
    return first_failure_.value_or(kExitOk);
  }

 private:
  static std::size_t ParseCount(const std::string& s) {
    std::size_t used = 0;
    unsigned long long n = 0;
    try {
      n = std::stoull(s, &used, 10);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used != s.size() || n == 0 || s[0] == '-' || s[0] == '+') throw UsageError("--count takes a whole number above 0");
    return static_cast<std::size_t>(n);
  }

  // firmware_crc: a DfuSe file's own CRC, the same for its plain and its
  // encrypted form; of other files, the CRC-32 of their bytes.
  std::string Crc() const {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", fw_.crc);
    return buf;
  }

  bool Finished() const { return ((count_ && handled_ >= *count_) || dry_) && runs_.empty(); }

  void Arrive(const usb::DeviceRegistry::Record& record) {
    const std::string& path = record->path;
    if (present_.count(path)) return;  // at work on it, or done with it while it stays plugged
    if (dry_ || away_ || (count_ && handled_ + runs_.size() >= *count_)) return;
    const std::string& serial = record->serial;
    const std::string who = path + " (serial " + (serial.empty() ? "none" : Escaped(serial)) + ")";
    if (!serial.empty())
      for (const auto& [other, other_serial] : present_)
        if (other_serial == serial) {
          display_.Event("Warning: " + who + " has the serial number of " + other +
                         ", which is plugged in too: serial numbers do not tell these boards apart");
          break;
        }
    present_[path] = serial;
    TStationRun r;
    r.board_id = NewBoardId();
    r.record = record;
    r.job = job_;
    // A serial is no proof of a board: one seen before is read back, and left
    // alone only when it already holds what the flash would leave.
    r.seen = !again_ && !serial.empty() && done_serials_.count(serial);
    if (r.seen) r.job.skip_unchanged = true;
    if (r.seen && board_.stamp) {
      // What it holds where the value goes tells whether it is a board that
      // got one here: then it keeps that value instead of using up another.
      r.job.peek = board_.stamp->Range();
      if (r.job.steps.front() != TStep::kKeep) r.job.steps.insert(r.job.steps.begin(), TStep::kKeep);
    }
    r.slot = display_.Add(Escaped(serial), path);
    r.run = std::make_unique<TDeviceRun>(library_, display_, r.slot, record, true);
    r.run->ops.SetCodec(&codec_);
    r.run->ops.SetFirmwareFormats({true, job_.raw_address});
    r.run->SetFirmware(load_);
    if (board_.stamp)
      r.run->SetBeforeWrite([this, slot = r.slot](TDeviceRun& run) { return TakeStamp(slot, run); });
    r.start_time = UtcTimestamp();
    r.started = Clock::now();
    display_.Event(who + ": arrived, " + dfuse::Hex4(record->idVendor) + ":" + dfuse::Hex4(record->idProduct) +
                   " version " + dfuse::Hex4(record->bcdDevice) +
                   (r.seen ? "; its serial was flashed here before: read back first" : ""));
    // In the list first: the value is taken through it as the flash starts.
    TStationRun& added = runs_.emplace_back(std::move(r));
    if (Select(library_, *added.run)) added.run->StartNext(added.job);
  }

  // The board's value, taken just before it is written. A board that holds
  // a value given here to a board of its serial keeps it. A source with
  // nothing left ends the station once the boards at work are done.
  bool TakeStamp(std::size_t slot, TDeviceRun& run) {
    const auto it = std::find_if(runs_.begin(), runs_.end(), [&](const TStationRun& r) { return r.slot == slot; });
    if (it == runs_.end()) {
      run.Fail(kExitFailure, "not flashed: the station lost track of it");
      return false;
    }
    TStationRun& r = *it;
    if (const auto held = run.Peeked()) {
      const auto given = given_.find(r.record->serial);
      if (given != given_.end())
        for (const auto& [value, bytes] : given->second)
          if (bytes == *held) {
            r.stamp = value;
            run.SetStamp(ops::TPatch{board_.stamp->address, bytes});
            return true;
          }
    }
    std::string value, why;
    const auto patch = board_.TakeFor(r.record->serial, r.record->path, &value, &why, r.board_id);
    if (!value.empty()) r.stamp = value;
    if (!patch && board_.ledger && !board_.ledger->Connected()) {
      // The ledger's counter is away, not empty: the station waits for it.
      GoneAway();
      run.Fail(kExitFileError, "not flashed: no value to stamp: " + why);
      return false;
    }
    if (!patch) {
      dry_ = true;
      display_.Event("The stamp source has no value for " + r.record->path + ": " + Escaped(why) +
                     "; the station takes no more boards");
      run.Fail(kExitFileError, "not flashed: no value to stamp: " + why);
      return false;
    }
    r.stamp_bytes = patch->bytes;
    run.SetStamp(patch);
    return true;
  }

  // Left alone: the flash read every sector back and found each as it would leave it.
  static bool Unchanged(const TStationRun& r) {
    const auto& skip = r.run->ops.SkipReport();
    return r.run->Exit() == kExitOk && skip.done && !skip.readBackRefused && skip.planned != 0 &&
           skip.skipped == skip.planned;
  }

  std::string Message(const TStationRun& r) const {
    const std::string serial = "serial " + Escaped(r.record->serial);
    if (!Unchanged(r)) {
      if (!r.seen || r.run->Exit() != kExitOk) return r.run->Result();
      return (r.run->ops.SkipReport().readBackRefused ? serial + " seen before, but the board cannot be read back: "
                                                      : serial + " seen before, but the board differs: ") +
             r.run->Result();
    }
    std::string text = "left alone: " + (r.seen ? serial + " seen before, and the board" : std::string("the board")) +
                       " already holds what the flash would leave (" + std::to_string(r.run->ops.SkipReport().planned) +
                       " sectors read back)";
    for (const TStep step : r.job.steps) {
      if (step == TStep::kVerify) text += "; verified";
      if (step == TStep::kLeave) text += "; started its firmware (left DFU mode)";
    }
    return text;
  }

  void Leave(const std::string& path) {
    // Gone for good from this port: if it comes back it is a new arrival,
    // which the serial number may still recognise.
    for (const auto& r : runs_)
      if (r.run->Path() == path) return;  // its run ends on its own, as device gone
    present_.erase(path);
  }

  void Report(TStationRun& r) {
    r.reported = true;
    ++handled_;
    const double seconds = std::chrono::duration<double>(Clock::now() - r.started).count();
    const bool ok = r.run->Exit() == kExitOk;
    const bool unchanged = Unchanged(r);
    std::string message = Message(r);
    const std::string& last = display_.LastLog(r.slot);
    if (!ok && !last.empty() && message.find(last) == std::string::npos) message += " (" + last + ")";
    if (ok) {
      if (!r.record->serial.empty()) done_serials_.insert(r.record->serial);
      if (r.stamp && !r.stamp_bytes.empty()) given_[r.record->serial].emplace_back(*r.stamp, r.stamp_bytes);
    } else if (!first_failure_) {
      first_failure_ = r.run->Exit();
    }
    ok ? ++succeeded_ : ++failed_;
    if (unchanged) ++unchanged_;
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.1f s", seconds);
    const std::string result = ok ? (unchanged ? "unchanged" : "ok") : FailureKind(*r.run);
    if (r.stamp) board_.source->Record(*r.stamp, result, r.record->serial, r.run->Path());
    display_.Event(r.run->Path() + " (serial " + (r.record->serial.empty() ? "none" : Escaped(r.record->serial)) +
                   "): " + (ok ? (unchanged ? "unchanged: " : "ok: ") : "FAILED: ") + Escaped(message) +
                   (r.stamp ? " (stamp " + Escaped(*r.stamp) + ")" : "") + " (" + secs + ")");
    TBoardLine line{r.board_id, UtcTimestamp(), r.run.get(), &fw_, result, message, std::nullopt, seconds};
    if (board_.stamp) line.stamp = r.stamp.value_or("");
    const std::string json = BoardLineJson(line);
    if (log_.Enabled() && !log_.Write(json) && !log_warned_) {
      log_warned_ = true;
      display_.Event(std::string("The log file could not be written: ") + std::strerror(errno));
    }
    if (board_.ledger) ToLedger(r, json);
  }

  // Written before the station moves on. A ledger gone away keeps the row on
  // this machine, and no new board is taken until it answers again: a line
  // that goes on without its record would have boards nobody can trace.
  void ToLedger(const TStationRun& r, const std::string& json) {
    bool written = false;
    try {
      written = board_.ledger->Record(r.board_id, json);
    } catch (const std::exception& e) {
      display_.Event("The ledger's row for " + r.run->Path() + " could not be kept: " + Escaped(e.what()));
    }
    if (!written) GoneAway();
  }

  void GoneAway() {
    if (away_) return;
    away_ = true;
    retried_ = Clock::now();
    display_.Event("The ledger cannot be reached: the station takes no new boards until it answers again; "
                   "the rows of the boards at work wait on this machine");
  }

  void RetryLedger(usb::DeviceRegistry& registry) {
    if (Clock::now() - retried_ < std::chrono::seconds(1)) return;
    retried_ = Clock::now();
    if (!board_.ledger->Flush()) return;
    away_ = false;
    display_.Event("The ledger answers again: the waiting rows are written; the station takes boards again");
    // The boards plugged in meanwhile were passed by.
    for (const auto& record : registry.Records(usb::kProtocolDfuMode)) Arrive(record);
  }

  // Runs that are over and whose device is back to idle go; the device
  // stays in present_ until it leaves.
  void Reap() {
    for (auto it = runs_.begin(); it != runs_.end();) {
      if (it->reported && !it->run->Stopping()) {
        display_.Remove(it->slot);
        it = runs_.erase(it);
      } else {
        if (it->run->Stopping()) it->run->ops.OperationCtlTimer();
        ++it;
      }
    }
  }

  void Interrupt() {
    for (auto& r : runs_)
      if (!r.run->Done()) {
        interrupted_work_ = true;
        r.run->Interrupt();
        Report(r);
      }
    // Each stopped device gets its bounded time to come back to idle.
    for (bool stopping = true; stopping;) {
      stopping = false;
      for (auto& r : runs_)
        if (r.run->Stopping()) {
          r.run->ops.OperationCtlTimer();
          stopping = stopping || r.run->Stopping();
        }
      if (stopping) SleepPoll();
    }
    runs_.clear();
  }

  void Summary() {
    const double cpu = platform::ProcessCpuSeconds();
    const std::string left = unchanged_ ? " (" + std::to_string(unchanged_) + " left unchanged)" : "";
    std::fprintf(stdout, "Station: %zu device%s handled, %zu ok%s, %zu failed; CPU %.2f s (%.3f s per device)\n",
                 handled_, handled_ == 1 ? "" : "s", succeeded_, left.c_str(), failed_, cpu,
                 handled_ ? cpu / static_cast<double>(handled_) : 0.0);
    std::fflush(stdout);
  }

  // Read once, before any board; every board is handed this value.
  std::shared_ptr<const ops::TFirmwareLoad> load_;
  const TBoardData& board_;
  const ops::TFirmware& fw_;
  std::string name_;
  TJob job_;
  TStationLog& log_;
  TDfuseLibrary& library_;
  codec::TCodec& codec_;
  TStationDisplay display_;
  bool again_ = false;
  std::optional<std::size_t> count_;
  std::vector<TStationRun> runs_;
  std::map<std::string, std::string> present_;  // paths taken up and not yet gone, with their serials
  std::set<std::string> done_serials_;  // flashed successfully
  // By serial: the values boards of it were given and now hold, as written.
  std::map<std::string, std::vector<std::pair<std::string, std::vector<dfuse::BYTE>>>> given_;
  std::size_t handled_ = 0, succeeded_ = 0, failed_ = 0, unchanged_ = 0;
  std::optional<int> first_failure_;
  bool interrupted_work_ = false;
  bool log_warned_ = false;
  bool dry_ = false;  // the stamp source ran out: no more boards
  bool away_ = false;  // the ledger went away: no new boards until it is back
  Clock::time_point retried_;
};

}  // namespace

int RunStation(const std::vector<std::string>& argv) {
  const Args args(argv, {"--verify", "--leave", "--skip-unchanged", "--again", "--password-stdin", "--raw-suffix"},
                  {"--log", "--count", "--address", kLedgerOption, kStampOption, kStampFromOption, kStampStepOption, kKeepOption});
  const auto& files = args.Expect(1, "FILE");
  TJob job{{TStep::kFlash}, files[0], {}};
  if (const auto address = args.Value("--address")) job.raw_address = ParseNumber(*address, 0xFFFFFFFF, "--address");
  job.skip_unchanged = args.Flag("--skip-unchanged");
  if (args.Flag("--verify")) job.steps.push_back(TStep::kVerify);
  if (args.Flag("--leave")) job.steps.push_back(TStep::kLeave);
  const TBoardData board = TBoardData::FromArgs(args);
  job.keep = board.keep;
  if (!job.keep.empty()) job.steps.insert(job.steps.begin(), TStep::kKeep);

  const std::string& file = files[0];
  if (const auto why = Unopenable(file)) {
    std::cerr << "oskadi-dfu station: " << Escaped(file) << ": " << *why << "\n";
    return kExitFileError;
  }
  const InputFormat format = DetectInputFormat(platform::PathFromUtf8(file));
  if (job.raw_address && format != InputFormat::kOther)
    throw UsageError("--address is for raw binaries; " + file + " carries its own addresses");
  if (args.Flag("--raw-suffix") && !job.raw_address) throw UsageError("--raw-suffix goes with --address");
  if (job.raw_address) RefuseRawSuffix(file, args.Flag("--raw-suffix"));
  TStationLog log;
  if (const auto path = args.Value("--log")) {
    RefuseStandardOutput(*path);
    std::string why;
    if (!log.Open(*path, &why)) {
      std::cerr << "oskadi-dfu station: " << Escaped(*path) << ": " << why << "\n";
      return kExitFileError;
    }
  }

  codec::TCryptographicLibrary crypto;
  codec::TCodec codec;
  if (format == InputFormat::kOther && !job.raw_address) {
    ConfigureCodec(args, codec, crypto);
    codec.SetNewFileMode(0600);  // plain firmware goes only into the private folder
    try {
      platform::RemoveStaleTempFiles();
    } catch (const std::exception&) {
      // Not ours to fix here; the operation reports the folder if it matters.
    }
  }

  // A file that cannot be flashed fails every board: said once, before any is touched.
  auto load = std::make_shared<const ops::TFirmwareLoad>(ops::LoadFirmware(codec, file, {true, job.raw_address}));
  if (!load->Ok()) {
    std::cerr << "oskadi-dfu station: " << Escaped(load->failure.failure.message) << "\n";
    return kExitFileError;
  }
  board.CheckAgainst(load->firmware);
  TDfuseLibrary library;
  const auto& registry = library.Devices().Registry();
  if (!registry) {
    std::cerr << "oskadi-dfu station: USB is not available: " << library.Devices().UsbError() << "\n";
    return kExitDeviceError;
  }
  TStation station(args, std::move(load), job, board, log, library, codec);
  SignalScope signals;
  TArrivals arrivals;
  usb::UsbDfuWatcher watcher(registry, [&arrivals](const usb::UsbDfuWatcher::Event& e) { arrivals.Push(e); });
  return station.Run(*registry, arrivals);
}

}  // namespace oskadi::cli
