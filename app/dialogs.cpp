/*
 * Gives IDialogs its real form with Qt's standard message boxes and file dialogs. Each call is
 * modal and blocks until the user answers. A cancelled file question returns nullopt.
 */
#include "app/dialogs.h"

#include <QDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>

namespace oskadi::app {

void TQtDialogs::ShowMessage(QWidget* parent, const QString& title, const QString& text, QPoint pos) {
  QMessageBox box(QMessageBox::NoIcon, title, text, QMessageBox::Ok, parent);
  if (parent) box.setFont(parent->font());  // a window of its own: the font is not passed on by itself
  // Moved before exec, so the box first shows at `pos`.
  box.move(pos);
  box.exec();
}

void TQtDialogs::ShowError(QWidget* parent, const QString& text) {
  QMessageBox::critical(parent, QStringLiteral("Oskadi Flash"), text);
}

std::optional<QString> TQtDialogs::AskOpenFile(QWidget* parent, const QString& filter, const QString& dir) {
  const QString name = QFileDialog::getOpenFileName(parent, QString(), dir, filter);
  // Qt returns an empty name on cancel.
  if (name.isEmpty()) return std::nullopt;
  return name;
}

std::optional<QString> TQtDialogs::AskSaveFile(QWidget* parent, const QString& filter, const QString& dir,
                                               const QString& initial_name, const QString& default_suffix) {
  QFileDialog dialog(parent, QString(), dir, filter);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  // An existing file is returned without asking, so the caller decides about overwriting.
  dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
  dialog.setDefaultSuffix(default_suffix);
  dialog.selectFile(initial_name);
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return dialog.selectedFiles().first();
}

bool TQtDialogs::Confirm(QWidget* parent, const QString& title, const QString& text) {
  // No is the default button, so Enter answers No.
  return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
         QMessageBox::Yes;
}

void TQtDialogs::ShowModal(QWidget* window) {
  // A window that is not a QDialog is not shown, and the call returns at once.
  if (auto* dialog = qobject_cast<QDialog*>(window)) dialog->exec();
}

}  // namespace oskadi::app
