#pragma once
#include <QApplication>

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

}  // namespace oskadi::app
