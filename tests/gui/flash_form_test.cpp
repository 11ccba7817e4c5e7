#include "app/flash_form.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <fstream>

#include "codec/codec.h"
#include "dfuse/library.h"
#include "tests/support/recording_dialogs.h"
#include "tests/support/test_dir.h"

namespace oskadi::app {
namespace {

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
  EXPECT_EQ(form->minimumSize(), form->maximumSize());
  const QStringList lines = MemoLines(*form);
  ASSERT_EQ(lines.size(), 7);
  EXPECT_EQ(lines[0], "\u2554" + QString(30, QChar(0x2550)) + "\u2557");
  EXPECT_EQ(lines[1], QString(31, ' ') + "Oskadi Flash - v1.4");
  EXPECT_EQ(lines[3], " DFUSE Lib provided by STMicroelectronics");
  EXPECT_EQ(lines[5], "");
  EXPECT_EQ(lines[6], "\u255A" + QString(30, QChar(0x2550)) + "\u255D");
  EXPECT_EQ(form->Codec()->Mode(), codec::TCodecMode::cmIdle);
  EXPECT_EQ(form->Ops.m_OperationCode, 0u);
  EXPECT_EQ(form->Ops.DFU_GUID.Data1, 0x3FE809ABu);
  EXPECT_EQ(form->Ops.DFU_GUID.Data4[7], 0x6E);
  EXPECT_EQ(form->comboDevices->currentIndex(), -1);
}

TEST_F(Window, ABrokenSettingsFileIsOneLogLineAndLeavesTheCodecKeyless) {
  const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
  std::filesystem::create_directories(path / "oskadi-flash");
  std::ofstream(path / "oskadi-flash" / "oskadi-flash.conf") << "[Codec]\nKey=12\n";
  qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(path.string()));
  auto form = Open();
  qputenv("XDG_CONFIG_HOME", saved);
  const QStringList lines = MemoLines(*form);
  ASSERT_EQ(lines.size(), 8);
  EXPECT_TRUE(lines[7].contains("oskadi-flash.conf")) << lines[7].toStdString();
  EXPECT_EQ(form->Codec()->Mode(), codec::TCodecMode::cmUnitialized);
}

TEST_F(Window, LogSplitsAtCrLfAndKeepsATrailingEmptyLine) {
  auto form = Open();
  form->Memo1->clear();
  form->Log(QString("one\r\ntwo"));
  form->Log(QString("three\r\n"));
  form->Log(QString("four"));
  EXPECT_EQ(MemoLines(*form), QStringList({"one", "two", "three", "", "four"}));
}

TEST_F(Window, FirstTickDisablesAbortOnlyWhenNoOperationRuns) {
  auto form = Open();
  for (auto* b : {form->btnAbort, form->btnScanDevices, form->btnUpgrade, form->btnErase, form->btnBackup, form->btnVerify})
    EXPECT_TRUE(b->isEnabled());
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
  for (int top : {0, 300}) {
    form->move(40, top);
    QTest::keyClick(form.get(), Qt::Key_F1);
  }
  ASSERT_EQ(dialogs.messages.size(), 2u);
  EXPECT_EQ(dialogs.messages[0].text, AboutText());
  EXPECT_EQ(dialogs.messages[0].pos.y(), 281);
  EXPECT_EQ(dialogs.messages[1].pos.y(), 281);
  EXPECT_EQ(dialogs.messages[0].pos.x(), form->frameGeometry().left() + 38);
  const QStringList about = AboutText().split("\r\n");
  ASSERT_EQ(about.size(), 9);
  EXPECT_EQ(about[1], QString(26, ' ') + "Oskadi Flash - v1.4");
  EXPECT_EQ(about[7], " - Device firmware backup");
}

// What the platform could not read still takes its place in the list.
struct ScriptedEnumerator : device::IDeviceEnumerator {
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
}

TEST_F(Window, CapabilityBoxesAreReadOnly) {
  auto form = Open();
  for (QCheckBox* box : {form->chkCanUpload, form->chkCanDownload, form->chkCanDetach, form->chkManifestation,
                         form->chkAceleratedUpload}) {
    QTest::mouseClick(box, Qt::LeftButton);
    EXPECT_FALSE(box->isChecked());
  }
  EXPECT_TRUE(form->vId->isReadOnly());
  EXPECT_EQ(form->dfuSelector->maxLength(), 255);
}

}  // namespace
}  // namespace oskadi::app
