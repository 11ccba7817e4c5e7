/*
 * Catches every exception that escapes an event handler and reports it, and sets a dark
 * Fusion-based look. TApplication::notify runs delivery inside a try, keeps the error's text, and
 * hands it to the IDialogs set through SetDialogs, or to stderr when none is set.
 * ApplyGraphiteLook installs TGraphiteStyle, which draws Fusion and then adds a light check box
 * border, and sets a palette built on kGraphitePanel.
 */
#include "app/application.h"

#include <QFontDatabase>
#include <QPainter>
#include <QPalette>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>
#include <cstdio>
#include <exception>

#include "app/dialogs.h"

namespace oskadi::app {

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {}

bool TApplication::notify(QObject* receiver, QEvent* event) {
  // The text is kept so the report runs after the catch blocks have ended, not inside one.
  QString message;
  try {
    return QApplication::notify(receiver, event);
  } catch (const std::exception& e) {
    message = QString::fromStdString(e.what());
  } catch (...) {
    message = QStringLiteral("Unexpected error");
  }
  // Before SetDialogs is called, or with null, the text goes to stderr in the local 8-bit
  // encoding.
  if (dialogs_) dialogs_->ShowError(activeWindow(), message);
  else std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
  // The failed event counts as not handled.
  return false;
}

namespace {

// Fusion outlines a check box's indicator in a shade of the panel, which on
// the dark panel is barely visible (1.25:1): an unchecked box would look like
// no box. A light border gives it 3:1 or more.
class TGraphiteStyle : public QProxyStyle {
 public:
  TGraphiteStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
    QProxyStyle::drawPrimitive(element, option, painter, widget);
    // Fusion draws first; the border is added on top, and only for check box indicators.
    if (element != PE_IndicatorCheckBox) return;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, false);
    painter->setBrush(Qt::NoBrush);
    painter->setPen(QPen(kIndicatorBorder, 1));
    // With a 1-pixel pen and no antialiasing, drawRect covers one pixel more in width and height,
    // so a 13x13 indicator is drawn as 12x12 to stay inside.
    painter->drawRect(option->rect.adjusted(0, 0, -1, -1));
    painter->restore();
  }
};

}  // namespace

void ApplyGraphiteLook(QApplication& app) {
  app.setStyle(new TGraphiteStyle);
  QPalette p;
  const QColor window = kGraphitePanel, base(0x2B, 0x2D, 0x30), text(0xE6, 0xE6, 0xE6);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, window);
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, QColor(0x48, 0x4B, 0x50));
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::Highlight, QColor(0x5A, 0x7D, 0xA8));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::ToolTipBase, base);
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x80, 0x80, 0x80));
  p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x80, 0x80, 0x80));
  p.setColor(QPalette::Disabled, QPalette::Text, QColor(0x80, 0x80, 0x80));
  app.setPalette(p);
}

}  // namespace oskadi::app
