#pragma once
// Everything modal goes through here, so the window runs offscreen in tests
// without blocking and a test can answer each dialog.
#include <QPoint>
#include <QString>
#include <optional>

class QWidget;

namespace oskadi::app {

class IDialogs {
 public:
  virtual ~IDialogs() = default;
  // A message box with one OK button, its top-left corner at `pos` (screen).
  virtual void ShowMessage(QWidget* parent, const QString& title, const QString& text, QPoint pos) = 0;
  // The application's error report: an error's text in a box; the program goes on.
  virtual void ShowError(QWidget* parent, const QString& text) = 0;
  virtual std::optional<QString> AskOpenFile(QWidget* parent, const QString& filter, const QString& dir) = 0;
  // Returns the chosen name with `default_suffix` added when the user typed none.
  virtual std::optional<QString> AskSaveFile(QWidget* parent, const QString& filter, const QString& dir,
                                             const QString& initial_name, const QString& default_suffix) = 0;
  // A modal window of the program's own (the sector map).
  virtual void ShowModal(QWidget* window) = 0;
  // A question with Yes and No; true for Yes.
  virtual bool Confirm(QWidget* parent, const QString& title, const QString& text) = 0;
};

// The real dialogs, modal on the screen.
class TQtDialogs : public IDialogs {
 public:
  void ShowMessage(QWidget* parent, const QString& title, const QString& text, QPoint pos) override;
  void ShowError(QWidget* parent, const QString& text) override;
  std::optional<QString> AskOpenFile(QWidget* parent, const QString& filter, const QString& dir) override;
  std::optional<QString> AskSaveFile(QWidget* parent, const QString& filter, const QString& dir,
                                     const QString& initial_name, const QString& default_suffix) override;
  void ShowModal(QWidget* window) override;
  bool Confirm(QWidget* parent, const QString& title, const QString& text) override;
};

}  // namespace oskadi::app
