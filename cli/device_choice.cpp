/*
 * Picks the DFU devices a command works on, from --device, --serial, --all or the single device
 * present, and readies each chosen one for operations. ChooseDevices scans the registry and
 * matches once; with --wait and a match that a new device could still satisfy, it keeps
 * re-matching on arrival events or 100 ms slices until a match, a signal or the bound. Select then
 * opens the chosen record, stores the selection in the run and checks the memory map, failing the
 * run with a device error otherwise.
 */
#include "cli/device_choice.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>

#include "cli/escape.h"
#include "cli/signals.h"
#include "dfuse/usb/registry.h"
#include "ops/device_selection.h"
#include "ops/failure_reason.h"

namespace oskadi::cli {

using namespace oskadi::dfuse;

namespace {

using Record = usb::DeviceRegistry::Record;

struct TMatch {
  std::vector<Record> records;
  std::string why;     // when nothing was chosen
  // True only for outcomes a newly arrived device could change; a serial shared by several
  // devices, or several devices with no choice given, stays an error while waiting.
  bool retry = false;  // nothing yet: a device that arrives may change that
};

TMatch Match(const Args& args, bool all, const std::vector<Record>& entries) {
  TMatch m;
  const auto wanted = args.Value("--device");
  const auto serial = args.Value("--serial");
  if (entries.empty()) {
    m.why = "No DFU device found.";
    m.retry = true;
  } else if (all) {
    m.records = entries;
  } else if (serial) {
    std::string present;
    for (const auto& e : entries) {
      // Matches either the raw serial or its escaped shown form, so a serial copied from the list
      // output also works.
      if (!e->serial.empty() && (e->serial == *serial || ShownSerial(e->serial) == *serial)) m.records.push_back(e);
      present += (present.empty() ? "" : ", ") + SerialColumn(*e);
    }
    if (m.records.size() > 1) {
      // Serials collide on real boards: never guess which one was meant.
      m.why = std::to_string(m.records.size()) + " DFU devices have serial " + *serial +
              "; choose one with --device PATH|INDEX (see 'oskadi-dfu list')";
      // Records are cleared so the caller sees an empty choice and reports `why` as a device
      // error.
      m.records.clear();
    } else if (m.records.empty()) {
      m.why = "no DFU device with serial " + *serial + " (present: " + present + ")";
      m.retry = true;
    }
  } else if (wanted) {
    const bool index = !wanted->empty() && std::all_of(wanted->begin(), wanted->end(),
                                                        [](unsigned char c) { return std::isdigit(c); });
    if (index) {
      // More than six digits is taken as out of range (entries.size()), which keeps std::stoull
      // from overflowing; "3" with four devices picks entries[3].
      const unsigned long long i = wanted->size() <= 6 ? std::stoull(*wanted) : entries.size();
      if (i < entries.size()) m.records.push_back(entries[i]);
    } else {
      for (const auto& e : entries)
        if (e->path == *wanted) m.records.push_back(e);
    }
    if (m.records.empty()) {
      m.why = std::string("no DFU device ") + (index ? "with index " : "at ") + *wanted + " (see 'oskadi-dfu list')";
      m.retry = true;
    }
  } else if (entries.size() > 1) {
    m.why = std::to_string(entries.size()) +
            " DFU devices are present; choose one with --device PATH|INDEX or --serial SERIAL (see 'oskadi-dfu list')";
  } else {
    m.records.push_back(entries[0]);
  }
  return m;
}

// The --wait bound: none for a plain --wait.
std::optional<std::chrono::milliseconds> WaitBound(const Args& args) {
  // A plain --wait gives an empty value, meaning wait without limit.
  const std::string text = args.Value("--wait").value_or("");
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const double seconds = std::strtod(text.c_str(), &end);
  // Rejects trailing text, negatives, NaN (which fails seconds >= 0) and more than a million
  // seconds; "2.5" becomes 2500 ms.
  if (*end || !(seconds >= 0) || seconds > 1e6) throw UsageError("--wait: not a number of seconds: '" + text + "'");
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

}  // namespace

std::vector<std::string> TChoice::Paths() const {
  std::vector<std::string> paths;
  for (const auto& r : records) paths.push_back(r->path);
  return paths;
}

std::string SerialColumn(const usb::DeviceRecord& record) {
  // "?" marks a device whose serial could not be read, as distinct from "-" for one that has none.
  return record.openFailure || record.serialFailure ? "?" : ShownSerial(record.serial);
}

std::string ShownSerial(const std::string& serial) {
  if (serial.empty()) return "-";
  std::string out;
  for (const unsigned char c : serial) {
    // Printable ASCII other than space and backslash stays as is; the rest becomes \xHH, so "A B"
    // shows as "A\x20B".
    if (c > ' ' && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  // A serial that is literally "-" is escaped so it cannot be read as the no-serial marker.
  return out == "-" ? "\\x2D" : out;
}

TChoice ChooseDevices(const char* command, const Args& args, bool all, TDfuseLibrary& library,
                      usb::UsbDfuWatcher::Mode waitMode) {
  TChoice choice;
  const auto& registry = library.Devices().Registry();
  if (!registry) {
    std::cerr << "oskadi-dfu " << command << ": USB is not available: " << library.Devices().UsbError() << "\n";
    choice.exit = kExitDeviceError;
    return choice;
  }
  const bool wait = args.Flag("--wait");
  const auto bound = wait ? WaitBound(args) : std::nullopt;
  registry->Scan();
  // Only devices already in DFU mode are considered.
  TMatch m = Match(args, all, registry->Records(usb::kProtocolDfuMode));
  if (wait && m.retry) {
    std::cerr << "oskadi-dfu " << command << ": waiting for a matching DFU device";
    if (bound) std::cerr << " (at most " << Escaped(args.Value("--wait").value_or("")) << " s)";
    std::cerr << "...\n";
    std::mutex mutex;
    std::condition_variable arrived;
    bool news = false;
    usb::UsbDfuWatcher watcher(
        registry,
        [&](const usb::UsbDfuWatcher::Event& e) {
          // Only arrivals can make a failed match succeed, so departures do not wake the loop.
          if (!e.arrived) return;
          std::lock_guard lock(mutex);
          news = true;
          arrived.notify_all();
        },
        waitMode);
    // With no bound the deadline is never consulted, so the zero fallback is harmless.
    const auto deadline = std::chrono::steady_clock::now() + bound.value_or(std::chrono::milliseconds(0));
    for (;;) {
      m = Match(args, all, registry->Records(usb::kProtocolDfuMode));
      // Re-matching comes before the signal check, so a device that arrived still wins over a
      // signal raised in the meantime.
      if (!m.retry) break;
      if (const int sig = g_signal) {
        std::cerr << "oskadi-dfu " << command << ": interrupted (" << SignalName(sig) << ") while waiting for a device\n";
        // Ctrl-C exits 130; any other stop signal gives 128 plus its number.
        choice.exit = sig == platform::kStopInterrupt ? kExitInterrupted : 128 + sig;
        return choice;
      }
      const auto now = std::chrono::steady_clock::now();
      if (bound && now >= deadline) {
        // Keeps the sentence shape: "No DFU device found." becomes "No DFU device found (waited 5
        // s)."
        const bool sentence = !m.why.empty() && m.why.back() == '.';
        if (sentence) m.why.pop_back();
        m.why += " (waited " + args.Value("--wait").value_or("") + " s)" + (sentence ? "." : "");
        break;
      }
      // Short slices: a signal only sets a flag.
      auto until = now + std::chrono::milliseconds(100);
      if (bound) until = std::min(until, deadline);
      std::unique_lock lock(mutex);
      // The predicate covers an arrival that was signalled before this wait began.
      arrived.wait_until(lock, until, [&] { return news; });
      news = false;
    }
  }
  // Catches both errors found without waiting and a wait that ended at its bound.
  if (m.records.empty()) {
    std::cerr << "oskadi-dfu " << command << ": " << Escaped(m.why) << "\n";
    choice.exit = kExitDeviceError;
  }
  choice.records = std::move(m.records);
  return choice;
}

bool Select(TDfuseLibrary& library, TDeviceRun& run) {
  const ops::TSelectedDevice s = ops::SelectDeviceForOperations(library, run.Record(), run);
  run.ops.SetSelection(s);
  if (!s.Selected()) {
    const std::string why = ops::FailureText(s.failure);
    // A permission failure's text is shown alone; other failures say whether opening or reading
    // the memory map failed.
    if (s.failure.kind == TErrorKind::kPermission)
      run.Fail(kExitDeviceError, why);
    else if (s.reached == ops::TSelectedDevice::TStep::kOpen)
      run.Fail(kExitDeviceError, "cannot be opened: " + why);
    else
      run.Fail(kExitDeviceError, "its memory map could not be read: " + why);
    return false;
  }
  // The default GUID is written into the run's options before CheckSelection runs.
  ops::ParseGuid(ops::DEFAULT_DFU_GUID, run.ops.DFU_GUID);
  if (!run.ops.CheckSelection()) {
    run.Fail(kExitDeviceError, "its memory map could not be read");
    return false;
  }
  return true;
}

}  // namespace oskadi::cli
