#pragma once
// What the station shows. On a terminal: the finished devices' lines scroll
// up, below them one live line per device at work (serial, path, step,
// percent), redrawn in place. Otherwise one plain, time-stamped line per
// event, for a log file or a pipe. The operations' own log lines are kept
// per device, not printed: with many boards at once they would only bury the
// events; a failure's result names its reason.
#include <cstddef>
#include <cstdio>
#include <map>
#include <string>

#include "cli/console.h"

namespace oskadi::cli {

class TStationDisplay final : public IRunDisplay {
 public:
  explicit TStationDisplay(std::FILE* out);

  // A device taken up: its slot for the run's display calls.
  std::size_t Add(const std::string& serial, const std::string& path);
  // The device's run is over; its live line goes.
  void Remove(std::size_t slot);

  // A permanent line (an event), above the live lines.
  void Event(const std::string& text);
  // The operations' last log line of the device in `slot`.
  const std::string& LastLog(std::size_t slot) const;

  // Redraws the live lines if anything changed since the last time.
  void Refresh();
  // Takes the live lines away, before the program's last words.
  void Finish();

  void Log(const std::string& prefix, const std::string& text) override;
  void StartStep(std::size_t slot, const std::string& label) override;
  void EndStep(std::size_t slot) override;
  void Progress(std::size_t slot, const std::string& prefix, int percent, const std::string& bytes) override;

 private:
  struct Slot {
    std::string serial, path, prefix, step = "waiting";
    int percent = 0;
    std::string last_log;
  };

  void Clear();

  std::FILE* out_;
  bool live_;
  std::map<std::size_t, Slot> slots_;
  std::size_t next_ = 0;
  std::size_t drawn_ = 0;  // live lines on the screen now
  bool dirty_ = false;
};

// "2026-12-13T04:05:06Z"
std::string UtcTimestamp();

}  // namespace oskadi::cli
