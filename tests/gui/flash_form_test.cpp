/*
 * Tests the flash window with no device attached: the Window fixture builds a TFlashForm from a
 * TDfuseLibrary and recording dialogs, and each test checks one behaviour through the form's
 * widgets and its log. The recording dialogs take the place of message and file boxes, so their
 * answers are scripted and what the form asked to show is kept for the checks. One test hands the
 * form a scripted enumerator, to show entries the platform could not fully read. Style and palette
 * changes are applied to the whole application, so the test that makes them sets them back before
 * it ends.
 */
#include "app/flash_form.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QStyle>
#include <QStyleFactory>
#include <QTableWidget>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>
#include <QToolButton>
#include <QPushButton>
#include <QTest>
#include <cmath>
#include <fstream>

#include "app/application.h"
#include "app/dialogs.h"
#include "codec/codec.h"
#include "dfuse/layer/library.h"
#include "tests/support/recording_dialogs.h"
#include "tests/support/test_dir.h"

namespace oskadi::app {
namespace {

// One entry per text line; an empty log still gives a single empty entry, as QString::split does.
QStringList MemoLines(const TFlashForm& form) { return form.Memo1->toPlainText().split('\n'); }

struct Window : TestDir {
  test::RecordingDialogs dialogs;
  dfuse::TDfuseLibrary dfu;  // no device here: the list stays empty
  std::unique_ptr<TFlashForm> Open() {
    TFlashForm::Services s;
    s.dfu = &dfu;
    s.dialogs = &dialogs;
    return std::make_unique<TFlashForm>(s);
  }
};

TEST_F(Window, StartsWithItsCaptionSizeBannerAndAKeyedCodec) {
  auto form = Open();
  EXPECT_EQ(form->windowTitle(), "Oskadi Flash v1.4");
  EXPECT_EQ(form->size(), QSize(334, 562));
  // Equal minimum and maximum sizes keep the window at a fixed size.
  EXPECT_EQ(form->minimumSize(), form->maximumSize());
  const QStringList lines = MemoLines(*form);
  ASSERT_EQ(lines.size(), 7);
  EXPECT_EQ(lines[0], "\u2554" + QString(30, QChar(0x2550)) + "\u2557");
  EXPECT_EQ(lines[1], QString(31, ' ') + "Oskadi Flash - v1.4");
  EXPECT_TRUE(lines[3].startsWith(" Oskadi DfuSe layer over libusb 1.0.")) << lines[3].toStdString();
  EXPECT_EQ(lines[5], "");
  EXPECT_EQ(lines[6], "\u255A" + QString(30, QChar(0x2550)) + "\u255D");
  // A codec that has its key reports cmIdle; without a key it stays cmUnitialized, as the next
  // test shows.
  EXPECT_EQ(form->Codec()->Mode(), codec::TCodecMode::cmIdle);
  EXPECT_EQ(form->Ops.m_OperationCode, 0u);
  EXPECT_EQ(form->Ops.DFU_GUID.Data1, 0x3FE809ABu);
  EXPECT_EQ(form->Ops.DFU_GUID.Data4[7], 0x6E);
  EXPECT_EQ(form->comboDevices->currentIndex(), -1);
}

TEST_F(Window, ABrokenSettingsFileIsOneLogLineAndLeavesTheCodecKeyless) {
#ifdef _WIN32
  const char* user_dir = "APPDATA";
#else
  const char* user_dir = "XDG_CONFIG_HOME";
#endif
  const QByteArray saved = qgetenv(user_dir);
  std::filesystem::create_directories(path / "oskadi-flash");
  std::ofstream(path / "oskadi-flash" / "oskadi-flash.conf") << "[Codec]\nKey=12\n";
  // The per-user configuration variable points at the test directory only while the form is built,
  // and is restored right after.
  qputenv(user_dir, QByteArray::fromStdString(path.string()));
  auto form = Open();
  qputenv(user_dir, saved);
  const QStringList lines = MemoLines(*form);
  // Eight lines: the seven banner lines, then one line that names the settings file.
  ASSERT_EQ(lines.size(), 8);
  EXPECT_TRUE(lines[7].contains("oskadi-flash.conf")) << lines[7].toStdString();
  EXPECT_EQ(form->Codec()->Mode(), codec::TCodecMode::cmUnitialized);
}

TEST_F(Window, LogSplitsAtCrLfAndKeepsATrailingEmptyLine) {
  auto form = Open();
  form->Memo1->clear();
  // A CRLF inside a message ends a line, and a trailing one leaves an empty line behind, so
  // "three" followed by CRLF, then "four", gives "three", "" and "four".
  form->Log(QString("one\r\ntwo"));
  form->Log(QString("three\r\n"));
  form->Log(QString("four"));
  EXPECT_EQ(MemoLines(*form), QStringList({"one", "two", "three", "", "four"}));
}

TEST_F(Window, FirstTickDisablesAbortOnlyWhenNoOperationRuns) {
  auto form = Open();
  for (auto* b : {form->btnAbort, form->btnScanDevices, form->btnUpgrade, form->btnErase, form->btnBackup, form->btnVerify})
    EXPECT_TRUE(b->isEnabled());
  // The timer's first tick turns Abort off because no operation runs, and leaves the other five
  // buttons on; LockControls, as for a running operation, turns Abort on and the operation buttons
  // off.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !form->btnAbort->isEnabled(); }, 2000));
  for (auto* b : {form->btnScanDevices, form->btnUpgrade, form->btnErase, form->btnBackup, form->btnVerify})
    EXPECT_TRUE(b->isEnabled());
  form->LockControls();
  EXPECT_TRUE(form->btnAbort->isEnabled());
  EXPECT_FALSE(form->btnUpgrade->isEnabled());
}

TEST_F(Window, HelpShowsTheAboutBoxAtTheSameHeightWhereverTheWindowStands) {
  auto form = Open();
  form->show();
  QApplication::setActiveWindow(form.get());
  ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
  // F1 is pressed at two window heights: the box's y is 281 both times, while its x follows the
  // frame's left edge plus 38.
  for (int top : {0, 300}) {
    form->move(40, top);
    QTest::keyClick(form.get(), Qt::Key_F1);
  }
  ASSERT_EQ(dialogs.messages.size(), 2u);
  EXPECT_EQ(dialogs.messages[0].text, AboutText());
  EXPECT_EQ(dialogs.messages[0].pos.y(), 281);
  EXPECT_EQ(dialogs.messages[1].pos.y(), 281);
  EXPECT_EQ(dialogs.messages[0].pos.x(), form->frameGeometry().left() + 38);
  // The about text breaks its lines with CRLF and has nine of them.
  const QStringList about = AboutText().split("\r\n");
  ASSERT_EQ(about.size(), 9);
  EXPECT_EQ(about[1], QString(26, ' ') + "Oskadi Flash - v1.4");
  EXPECT_EQ(about[7], " - Device firmware backup");
}

// What the platform could not read still takes its place in the list.
struct ScriptedEnumerator : device::IDeviceEnumerator {
  // Returned as it is by each enumeration; a null entry is a device whose record could not be
  // read.
  std::vector<device::DeviceRecordPtr> found;
  std::vector<device::DeviceRecordPtr> EnumerateDfuInterfaces() override { return found; }
};

device::DeviceRecordPtr Record(const std::string& path, const std::string& product) {
  auto r = std::make_shared<dfuse::usb::DeviceRecord>();
  r->path = path;
  r->product = product;
  return r;
}

TEST_F(Window, EntriesKeepTheirPlaceWhenPathOrDescriptionCannotBeRead) {
  ScriptedEnumerator enumerator;
  // The middle entry is null and the last has no product, yet all three still get a numbered
  // entry, empty after the colon.
  enumerator.found = {Record("usb:1-1:0483:df11", "First"), nullptr, Record("usb:1-3:0483:df11", "")};
  TFlashForm::Services s;
  s.dfu = &dfu;
  s.dialogs = &dialogs;
  s.enumerator = &enumerator;
  TFlashForm form(s);
  ASSERT_EQ(form.comboDevices->count(), 3);
  EXPECT_EQ(form.comboDevices->itemText(0), " 0:First");
  EXPECT_EQ(form.comboDevices->itemText(1), " 1:");
  EXPECT_EQ(form.comboDevices->itemText(2), " 2:");
  EXPECT_EQ(form.comboDevices->currentIndex(), -1);
  // Paths are logged with a to z in capitals; the entry keeps them as they are.
  EXPECT_EQ(MemoLines(form).mid(7), QStringList({"Found device: ", "USB:1-1:0483:DF11", "Found device: ",
                                                  "USB:1-3:0483:DF11"}));
  EXPECT_EQ(form.DeviceList[2].SymLink, "usb:1-3:0483:df11");
  EXPECT_EQ(form.DeviceList[1].SymLink, "");
  // Each entry carries the record it was made from, for the selection.
  EXPECT_EQ(form.DeviceList[2].Record, enumerator.found[2]);
  EXPECT_EQ(form.DeviceList[1].Record, nullptr);
}

TEST_F(Window, CapabilityBoxesAreReadOnly) {
  auto form = Open();
  for (QCheckBox* box : {form->chkCanUpload, form->chkCanDownload, form->chkCanDetach, form->chkManifestation,
                         form->chkAceleratedUpload}) {
    // A click must not check a box, because the boxes only show the device's attributes.
    QTest::mouseClick(box, Qt::LeftButton);
    EXPECT_FALSE(box->isChecked());
  }
  EXPECT_TRUE(form->vId->isReadOnly());
  // At most 255 characters can be typed into dfuSelector; the browse test shows a chosen path is
  // not cut to this limit.
  EXPECT_EQ(form->dfuSelector->maxLength(), 255);
}

TEST_F(Window, LongLogLinesWrapAndTheViewNeverScrollsSideways) {
  auto form = Open();
  form->show();
  const QString line = "[U]STDFUPRT_LaunchOperation (0x12340000): OK " + QString(200, 'x');
  form->Log(line);
  EXPECT_EQ(form->Memo1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(form->Memo1->horizontalScrollBar()->maximum(), 0);
  const QTextBlock last = form->Memo1->document()->lastBlock();
  EXPECT_EQ(last.text(), line);  // one log line, shown on several rows
  // More than two layout rows prove the single line wraps rather than scrolling.
  EXPECT_GT(last.layout()->lineCount(), 2);
}

TEST_F(Window, TabVisitsEveryControlInTurnAndLeavesTheTargetList) {
  auto form = Open();
  form->show();
  QApplication::setActiveWindow(form.get());
  form->deviceMap->setRowCount(2);  // rows to move between, as with a device
  const std::vector<QWidget*> cycle = {form->dfuSelector, form->dfuSelectorBrowse, form->btnAbort,
                                       form->btnVerify,   form->btnBackup,         form->btnUpgrade,
                                       form->Memo1,       form->comboDevices,      form->btnScanDevices,
                                       form->vId,         form->pId,               form->ver,
                                       form->btnErase,    form->deviceMap};
  for (QPushButton* b : {form->btnAbort, form->btnVerify, form->btnBackup, form->btnUpgrade, form->btnScanDevices,
                         form->btnErase})
    b->setEnabled(true);
  const struct {
    Qt::KeyboardModifiers modifiers;
    int step;
  } directions[] = {{Qt::NoModifier, 1}, {Qt::ShiftModifier, -1}};
  for (const auto& d : directions) {
    form->dfuSelector->setFocus();
    std::size_t at = 0;
    // One press more than there are stops goes round once and back. From dfuSelector at index 0,
    // Tab reaches index 1 and Shift+Tab reaches (0 + 14 - 1) % 14 = 13; adding cycle.size() keeps
    // the sum from going negative when the step is -1.
    for (std::size_t n = 0; n < cycle.size() + 1; ++n) {
      const int key = d.modifiers & Qt::ShiftModifier ? Qt::Key_Backtab : Qt::Key_Tab;
      QTest::keyClick(QApplication::focusWidget(), static_cast<Qt::Key>(key), d.modifiers);
      at = (at + cycle.size() + d.step) % cycle.size();
      ASSERT_EQ(QApplication::focusWidget(), cycle[at]) << "step " << n << " direction " << d.step << " at " << QApplication::focusWidget()->metaObject()->className();
    }
  }
  form->deviceMap->setFocus();
  // Ctrl+Tab must also take the focus out of the target list.
  QTest::keyClick(form->deviceMap, Qt::Key_Tab, Qt::ControlModifier);
  EXPECT_NE(QApplication::focusWidget(), form->deviceMap);
}

TEST_F(Window, ABrowsedPathIsTakenWholeAndTheDialogStartsInTheCurrentFilesFolder) {
  auto form = Open();
  // Paths as Qt gives them, with '/' on every system.
  const QString deep = QDir::fromNativeSeparators(QString::fromStdString(path.string())) + "/" + QString(120, 'a') +
                       "/" + QString(120, 'b');
  std::filesystem::create_directories(deep.toStdString());
  const QString chosen = deep + "/firmware.dfu";
  ASSERT_GT(chosen.size(), 255);
  // Each Browse click takes the next scripted answer and records the folder the dialog was told to
  // start in.
  dialogs.open_answers = {chosen, QString::fromStdString((path / "other.dfu").string())};
  form->dfuSelectorBrowse->click();
  EXPECT_EQ(form->dfuSelector->text(), chosen);
  EXPECT_EQ(dialogs.open_dirs.back(), "");  // no file yet: the dialog's own choice
  form->dfuSelectorBrowse->click();
  EXPECT_EQ(dialogs.open_dirs.back(), deep);
  // Typing stays limited.
  form->dfuSelector->clear();
  QTest::keyClicks(form->dfuSelector, QString(300, 'c'));
  EXPECT_EQ(form->dfuSelector->text().size(), 255);
}

// WCAG's contrast ratio of two colours.
double Contrast(QColor a, QColor b) {
  auto lum = [](QColor c) {
    // Each channel is first made linear: values up to 0.03928 are divided by 12.92, and larger
    // ones follow the 2.4 power curve. The ratio runs from 1 for equal colours to 21 for black on
    // white, since (1 + 0.05) / (0 + 0.05) = 21.
    auto ch = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * ch(c.redF()) + 0.7152 * ch(c.greenF()) + 0.0722 * ch(c.blueF());
  };
  const double x = lum(a), y = lum(b);
  return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

TEST_F(Window, AnUncheckedCapabilityBoxShowsItsBorderClearly) {
  // The graphite look is set application-wide, so Fusion and its standard palette are restored at
  // the end for the tests that follow.
  ApplyGraphiteLook(*qApp);
  {
    auto form = Open();
    form->show();
    QCheckBox* box = form->chkCanDetach;
    ASSERT_FALSE(box->isChecked());
    const QImage image = box->grab().toImage();
    QStyleOptionButton option;
    option.initFrom(box);
    const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
    const QColor panel = box->palette().color(QPalette::Window);
    double best = 0;  // the indicator's outline, wherever the style puts it on its edge
    // Along one row through the indicator's middle, the strongest contrast against the window
    // colour must reach 3:1.
    for (int x = indicator.left(); x <= indicator.right(); ++x)
      best = std::max(best, Contrast(image.pixelColor(x, indicator.center().y()), panel));
    EXPECT_GE(best, 3.0);
  }
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  QApplication::setPalette(QApplication::style()->standardPalette());
}

// The frame's corners stay on the lines they close, at the log's width.
TEST_F(Window, TheBannerKeepsEachLineWholeWithinTheLog) {
  auto form = Open();
  QFont small = form->Memo1->font(), large = small;
  small.setPixelSize(7);
  large.setPixelSize(13);
  const QString probe = QStringLiteral("Report problems");
  // A font that scales is about 7/13 as wide at 7 px as at 13 px.
  if (QFontMetricsF(small).horizontalAdvance(probe) > 0.75 * QFontMetricsF(large).horizontalAdvance(probe))
    GTEST_SKIP() << "no scalable font here (wine without Windows' fonts): the log's font hardly narrows when smaller";
  form->show();
  QApplication::processEvents();
  // At the log's shown width, each of the seven banner lines must lay out on a single row.
  int blocks = 0;
  for (QTextBlock b = form->Memo1->document()->begin(); b.isValid(); b = b.next(), ++blocks)
    EXPECT_EQ(b.layout()->lineCount(), 1) << b.text().toStdString();
  EXPECT_EQ(blocks, 7);
}

// A typed path is checked once typing pauses, or at once on Enter; never at
// every keystroke with a line for each partial path that happens to exist.
TEST_F(Window, ATypedPathIsCheckedOnceTypingPausesOrOnEnter) {
  auto form = Open();
  // "f" is a prefix of fw.dfu's full path, so checking at every keystroke would already log a line
  // for the partial path ending in "f".
  for (const char* name : {"f", "fw.dfu", "g"}) std::ofstream(path / name) << "not firmware";
  const auto checks = [&] { return MemoLines(*form).filter("ParseDFU_File").size(); };
  QTest::keyClicks(form->dfuSelector, QString::fromStdString((path / "fw.dfu").string()));
  EXPECT_EQ(checks(), 0);
  // The pause plus a 200 ms margin lets the pending check fire exactly once.
  QTest::qWait(TFlashForm::kTypingPauseMs + 200);
  EXPECT_EQ(checks(), 1);
  form->dfuSelector->clear();
  QTest::keyClicks(form->dfuSelector, QString::fromStdString((path / "g").string()));
  // Enter checks at once, and the pause timer that is still pending must not check the same path
  // again.
  QTest::keyClick(form->dfuSelector, Qt::Key_Return);
  EXPECT_EQ(checks(), 2);
  QTest::qWait(TFlashForm::kTypingPauseMs + 200);
  EXPECT_EQ(checks(), 2);  // checked once, not again when the pause ends
}

TEST_F(Window, TheLogShowsWhenItHasTheFocusAndTheAboutBoxUsesTheWindowsFont) {
  auto form = Open();
  form->show();
  QApplication::setActiveWindow(form.get());
  form->Memo1->setFocus();
  QApplication::processEvents();
  ASSERT_TRUE(form->Memo1->hasFocus());
  // The log must look different with and without focus; the two states are compared as grabbed
  // images.
  const QImage focused = form->Memo1->grab().toImage();
  form->btnAbort->setFocus();
  QApplication::processEvents();
  EXPECT_NE(form->Memo1->grab().toImage(), focused);

  TQtDialogs real;
  QFont shown;
  // The real message box is modal and blocks, so a zero-delay timer runs inside its event loop,
  // reads the box's font and closes it.
  QTimer::singleShot(0, [&] {
    if (QWidget* box = QApplication::activeModalWidget()) {
      shown = box->font();
      box->close();
    }
  });
  real.ShowMessage(form.get(), form->windowTitle(), AboutText(), {0, 0});
  EXPECT_EQ(shown.family(), form->font().family());
  EXPECT_EQ(shown.pixelSize(), form->font().pixelSize());
}

}  // namespace
}  // namespace oskadi::app
