#pragma once
// What the operations need from the program around them: the window and the
// command-line tool each are one.
#include <optional>
#include <string>

namespace oskadi::ops {

class IOperationHost {
 public:
  virtual ~IOperationHost() = default;
  virtual void Log(const std::string& text) = 0;
  // The selected device's path; none when no device is selected.
  virtual std::optional<std::string> SelectedDeviceLink() = 0;
  virtual void LockControls() {}
  virtual void UnlockControls() {}
  // A stopped operation is still bringing its device back to idle: nothing,
  // not even Abort, may be pressed.
  virtual void LockControlsWhileStopping() { LockControls(); }
  // Progress of the running operation: the bar's position and the byte count
  // ("" for an erase).
  virtual void ShowProgress(int percent, const std::string& bytes_text) {}
  // A file name or a device's string as it goes into a log line: the window
  // shows it as it is; the command-line tool makes control characters visible.
  virtual std::string DisplayName(const std::string& name) { return name; }
  // A known fault of the device's bootloader that the operation works around
  // ("STM32G474: takes only 1024-byte download blocks, ..."), once each.
  virtual void Note(const std::string& text) { Log("note: " + text); }
};

}  // namespace oskadi::ops
