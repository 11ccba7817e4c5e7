#pragma once
#include <QApplication>
#include <QColor>

namespace oskadi::app {

class IDialogs;

// No exception crosses the event loop: one that a handler let through ends up
// here, in one error report (a box with its text), and the program goes on.
class TApplication : public QApplication {
 public:
  TApplication(int& argc, char** argv);
  void SetDialogs(IDialogs* dialogs) { dialogs_ = dialogs; }
  bool notify(QObject* receiver, QEvent* event) override;

 private:
  IDialogs* dialogs_ = nullptr;
};

// The Fusion style with a dark graphite palette.
void ApplyGraphiteLook(QApplication& app);

// The graphite panel, and the border of a check box's indicator drawn on it.
inline const QColor kGraphitePanel{0x3A, 0x3D, 0x41};
inline const QColor kIndicatorBorder{0xA0, 0xA4, 0xAA};

}  // namespace oskadi::app
