#pragma once
// What a device command shows while it runs.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/escape.h"
#include "platform/console.h"

namespace oskadi::cli {

// Where a device's run shows its log lines, steps and progress. `slot` names
// the device's place on the display; `prefix` is empty when only one device
// takes part.
class IRunDisplay {
 public:
  virtual ~IRunDisplay() = default;
  virtual void Log(const std::string& prefix, const std::string& text) = 0;
  virtual void StartStep(std::size_t slot, const std::string& label) = 0;
  virtual void EndStep(std::size_t slot) = 0;
  virtual void Progress(std::size_t slot, const std::string& prefix, int percent, const std::string& bytes) = 0;
};

// Log lines go to standard output. Progress is a bar redrawn in place on a
// terminal (standard error first, so that a piped log stays clean), else a
// plain line at every tenth.
class TConsole final : public IRunDisplay {
 public:
  explicit TConsole(std::size_t devices) : slots_(devices) {
    // A terminal that cannot redraw a line in place gets the plain lines.
    if (platform::IsTerminal(2)) bar_ = platform::EnableTerminalEscapes(2) ? stderr : nullptr;
    else if (platform::IsTerminal(1)) bar_ = platform::EnableTerminalEscapes(1) ? stdout : nullptr;
  }

  // `prefix` is empty when only one device takes part. The log's own line
  // breaks are CR LF; any other control character in a line is shown escaped.
  void Log(const std::string& prefix, const std::string& text) override {
    ClearBar();
    std::size_t start = 0;
    do {
      const std::size_t end = text.find("\r\n", start);
      const std::size_t length = end == std::string::npos ? std::string::npos : end - start;
      const std::string line = Escaped(std::string_view(text).substr(start, length));
      std::fprintf(stdout, "%s%s\n", prefix.c_str(), line.c_str());
      start = end == std::string::npos ? std::string::npos : end + 2;
    } while (start != std::string::npos && start < text.size());
    std::fflush(stdout);
    DrawBar();
  }

  void StartStep(std::size_t slot, const std::string& label) override {
    slots_[slot] = Slot{label, 0, {}, -1, true};
  }
  void EndStep(std::size_t slot) override {
    slots_[slot].active = false;
    ClearBar();
    DrawBar();
  }

  void Progress(std::size_t slot, const std::string& prefix, int percent, const std::string& bytes) override {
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

}  // namespace oskadi::cli
