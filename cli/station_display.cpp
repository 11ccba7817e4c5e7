/*
 * Draws the station's screen from an ordered map of slots, one per device taken up. Add, Remove,
 * StartStep and Progress only update a slot and set dirty_. On a live terminal, Refresh erases the
 * drawn_ lines it last printed and prints one line per slot again. Event first erases that live
 * block, prints its permanent line (time-stamped when not live), and then redraws below it. Log
 * keeps just the last line of text per slot.
 */
#include "cli/station_display.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "platform/console.h"

namespace oskadi::cli {

namespace {

// Lines are redrawn in place only on a terminal that moves its cursor.
bool LiveTerminal(std::FILE* out) {
  // Only standard output and standard error can be live; any other stream maps to -1 and gets the
  // plain form.
  const int stream = out == stderr ? 2 : out == stdout ? 1 : -1;
  return stream > 0 && platform::IsTerminal(stream) && platform::EnableTerminalEscapes(stream);
}

}  // namespace

TStationDisplay::TStationDisplay(std::FILE* out) : out_(out), live_(LiveTerminal(out)) {}

std::size_t TStationDisplay::Add(const std::string& serial, const std::string& path) {
  // Slot numbers only grow and are never reused. Calls for a removed slot therefore find nothing,
  // and the map keeps the live lines in the order devices were taken up.
  const std::size_t slot = next_++;
  Slot& s = slots_[slot];
  s.serial = serial.empty() ? "(no serial)" : serial;
  s.path = path;
  // Log finds a device by this exact text.
  s.prefix = path + ": ";
  dirty_ = true;
  return slot;
}

void TStationDisplay::Remove(std::size_t slot) {
  slots_.erase(slot);
  dirty_ = true;
}

void TStationDisplay::Event(const std::string& text) {
  // Clear sets dirty_ only when lines were drawn, so it is set again below to make Refresh redraw
  // under the new line.
  Clear();
  if (live_) std::fprintf(out_, "%s\n", text.c_str());
  else std::fprintf(out_, "%s %s\n", UtcTimestamp().c_str(), text.c_str());
  std::fflush(out_);
  dirty_ = true;
  Refresh();
}

const std::string& TStationDisplay::LastLog(std::size_t slot) const {
  static const std::string none;
  const auto it = slots_.find(slot);
  return it == slots_.end() ? none : it->second.last_log;
}

void TStationDisplay::Log(const std::string& prefix, const std::string& text_in) {
  std::string text = text_in;
  for (auto& [slot, s] : slots_)
    if (s.prefix == prefix) {
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      const std::size_t nl = text.find_last_of('\n');
      // Trailing line ends are dropped first, so "a\nb\n" keeps "b".
      s.last_log = nl == std::string::npos ? text : text.substr(nl + 1);
      return;
    }
}

void TStationDisplay::StartStep(std::size_t slot, const std::string& label) {
  const auto it = slots_.find(slot);
  if (it == slots_.end()) return;
  it->second.step = label;
  it->second.percent = 0;
  dirty_ = true;
  // Without live lines, this event line is the only trace a step's start leaves.
  if (!live_) Event(it->second.path + ": " + label + " started");
}

void TStationDisplay::EndStep(std::size_t) {}

void TStationDisplay::Progress(std::size_t slot, const std::string&, int percent, const std::string&) {
  const auto it = slots_.find(slot);
  if (it == slots_.end()) return;
  percent = std::clamp(percent, 0, 100);
  // After clamping (130 becomes 100), an unchanged percent leaves dirty_ alone, so a repeated
  // report causes no redraw.
  if (percent == it->second.percent) return;
  it->second.percent = percent;
  dirty_ = true;
}

void TStationDisplay::Clear() {
  if (!live_ || drawn_ == 0) return;
  // Up to the first live line, then away with it and everything below.
  std::fprintf(out_, "\033[%zuA\r\033[J", drawn_);
  drawn_ = 0;
  dirty_ = true;
}

void TStationDisplay::Refresh() {
  if (!live_ || !dirty_) return;
  Clear();
  for (const auto& [slot, s] : slots_) {
    std::fprintf(out_, "  %-24s %-28s %-8s %3d%%\n", s.serial.c_str(), s.path.c_str(), s.step.c_str(), s.percent);
    ++drawn_;
  }
  std::fflush(out_);
  dirty_ = false;
}

void TStationDisplay::Finish() {
  Clear();
  std::fflush(out_);
}

std::string UtcTimestamp() {
  // The calendar of <chrono>: no gmtime_r on every system.
  using namespace std::chrono;
  const auto now = floor<seconds>(system_clock::now());
  // The whole seconds split into a day and the time within it; a time of 04:05:06.7 has already
  // been floored to 04:05:06.
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{now - day};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
  return buf;
}

}  // namespace oskadi::cli
