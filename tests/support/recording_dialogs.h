#pragma once
// Answers the window's dialogs in tests and remembers what was shown.
#include <QPoint>
#include <QString>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "app/dialogs.h"

namespace oskadi::test {

class RecordingDialogs : public app::IDialogs {
 public:
  struct Message {
    QString title, text;
    QPoint pos;
  };
  std::vector<Message> messages;
  std::vector<QString> errors;
  std::deque<std::optional<QString>> open_answers, save_answers;
  int modal_shown = 0;
  std::function<void(QWidget*)> on_modal;  // looks at a modal window while it is "open"

  void ShowMessage(QWidget*, const QString& title, const QString& text, QPoint pos) override {
    messages.push_back({title, text, pos});
  }
  void ShowError(QWidget*, const QString& text) override { errors.push_back(text); }
  std::vector<QString> open_dirs;  // the folder each open dialog started in
  std::optional<QString> AskOpenFile(QWidget*, const QString&, const QString& dir) override {
    open_dirs.push_back(dir);
    return Next(open_answers);
  }
  std::vector<QString> save_dirs;  // the folder each save dialog started in
  std::optional<QString> AskSaveFile(QWidget*, const QString&, const QString& dir, const QString&,
                                     const QString&) override {
    save_dirs.push_back(dir);
    return Next(save_answers);
  }
  std::deque<bool> confirm_answers;  // none left: No
  std::vector<QString> questions;
  bool Confirm(QWidget*, const QString&, const QString& text) override {
    questions.push_back(text);
    if (confirm_answers.empty()) return false;
    const bool a = confirm_answers.front();
    confirm_answers.pop_front();
    return a;
  }
  void ShowModal(QWidget* window) override {
    ++modal_shown;
    if (on_modal) on_modal(window);
  }

 private:
  static std::optional<QString> Next(std::deque<std::optional<QString>>& q) {
    if (q.empty()) return std::nullopt;
    auto a = q.front();
    q.pop_front();
    return a;
  }
};

}  // namespace oskadi::test
