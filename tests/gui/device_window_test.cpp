// The window over the real DfuSe layer and simulated devices on the real libusb.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTableWidget>
#include <QTest>

#include "app/flash_form.h"
#include "device/sector_form.h"
#include "device/usb_enumerator.h"
#include "dfuse/layer/library.h"
#include "sim/fixture.h"
#include "tests/support/qt_environment.h"
#include "tests/support/recording_dialogs.h"

namespace oskadi::app {
namespace {

using sim::TestBed;

// One application object for the whole binary, gone before the leak check runs.

struct DeviceWindow : ::testing::Test {
  test::RecordingDialogs dialogs;
  // These are declared before form, so they are destroyed after it, and the raw pointers the form
  // holds stay valid for its whole life.
  std::unique_ptr<dfuse::TDfuseLibrary> dfu;
  std::unique_ptr<device::TUsbEnumerator> enumerator;
  std::unique_ptr<TFlashForm> form;

  // The window goes first, then every simulated device is unplugged, so the next test starts with
  // an empty bed; tests that loop over cases repeat this pair by hand.
  void TearDown() override {
    form.reset();
    TestBed::Get().UnplugAll();
  }
  // The enumerator reads the library's device registry, and the form gets both along with the
  // recording dialogs; the devices found at start are those plugged before this call.
  TFlashForm& Open() {
    dfu = std::make_unique<dfuse::TDfuseLibrary>();
    enumerator = std::make_unique<device::TUsbEnumerator>(dfu->Devices().Registry());
    TFlashForm::Services s;
    s.dfu = dfu.get();
    s.enumerator = enumerator.get();
    s.dialogs = &dialogs;
    s.devices = dfu->Devices().Registry();
    form = std::make_unique<TFlashForm>(s);
    return *form;
  }
  QStringList LogAfterBanner() const { return form->Memo1->toPlainText().split('\n').mid(7); }
  QStringList ComboItems() const {
    QStringList items;
    for (int i = 0; i < form->comboDevices->count(); ++i) items << form->comboDevices->itemText(i);
    return items;
  }
  QStringList Row(int r) const {
    QStringList cells;
    for (int c = 0; c < form->deviceMap->columnCount(); ++c) cells << form->deviceMap->item(r, c)->text();
    return cells;
  }
  std::vector<bool> Boxes() const {
    return {form->chkCanUpload->isChecked(), form->chkCanDownload->isChecked(), form->chkCanDetach->isChecked(),
            form->chkManifestation->isChecked(), form->chkAceleratedUpload->isChecked()};
  }
  // Emits activated as a user's pick would, besides setting the index.
  void Choose(int index) {
    form->comboDevices->setCurrentIndex(index);
    emit form->comboDevices->activated(index);
  }
};

TEST_F(DeviceWindow, NoDeviceLeavesEverythingEmptyAndLogsNothing) {
  Open();
  EXPECT_TRUE(LogAfterBanner().isEmpty());
  EXPECT_EQ(form->comboDevices->count(), 0);
  EXPECT_TRUE(form->vId->text().isEmpty());
  EXPECT_EQ(form->deviceMap->rowCount(), 0);
}

TEST_F(DeviceWindow, TheOnlyDeviceIsSelectedAtOnceWithItsIdentityAndTargets) {
  auto& dev = TestBed::Get().Plug();
  Open();
  // The single device is listed and selected at once, and it is opened without any choice from the
  // user.
  EXPECT_EQ(ComboItems(), QStringList({" 0:STM32  BOOTLOADER (3677375A3036)"}));
  EXPECT_EQ(form->comboDevices->currentIndex(), 0);
  const QString path = QString::fromStdString("USB:" + dev.PortPath() + ":0483:DF11");
  EXPECT_EQ(LogAfterBanner(), QStringList({"Found device: ", path, "STDFU_Open (0x12340000): OK",
                                           "[I]STDFUPRT_CreateMappingFromDevice (0x12340000): OK",
                                           "NbAlternates: 3", "[I]STDFU_GetDFUDescriptor (0x12340000): OK"}));
  // The entry keeps the path as the platform gives it, in lower case.
  EXPECT_EQ(form->DeviceList[0].SymLink, "usb:" + dev.PortPath() + ":0483:DF11");  // logged in capitals only
  EXPECT_EQ(form->vId->text(), "0483");
  EXPECT_EQ(form->pId->text(), "DF11");
  EXPECT_EQ(form->ver->text(), "2200");
  // 0x0B checks upload, download and detach; the other cases in CapabilityBoxesFollowTheAttributes
  // give the full mapping.
  EXPECT_EQ(Boxes(), (std::vector<bool>{true, true, true, false, false}));  // 0x0B
  ASSERT_EQ(form->deviceMap->rowCount(), 3);
  EXPECT_EQ(Row(0), QStringList({"0", "Internal Flash", "12"}));
  EXPECT_EQ(Row(1), QStringList({"1", "Option Bytes", "1"}));
  EXPECT_EQ(Row(2), QStringList({"2", "OTP Memory", "2"}));
  EXPECT_TRUE(form->Ops.MappingRead());
}

// The selection keeps the device's record from the list, and what its layout
// strings had wrong both as the log's words and one note per alternate.
TEST_F(DeviceWindow, TheSelectionKeepsTheRecordAndTheNotesOnItsLayouts) {
  sim::DeviceConfig unparsed;
  // Alternate 1's layout string cannot be fully parsed; the note names the alternate and the
  // reason, and is also turned into the log's words by MapNotesText.
  unparsed.alts[1] = {"@Option Bytes  /0x1FFFC000/01*016 z", sim::AltKind::kUndescribed};
  TestBed::Get().Plug(unparsed);
  Open();
  const ops::TSelectedDevice& selected = form->Ops.Selection();
  ASSERT_TRUE(selected.Selected());
  EXPECT_EQ(selected.record, form->DeviceList[0].Record);
  EXPECT_EQ(dfuse::MapNotesText(selected.layoutNotes), "alternate 1: missing or unknown access letter at offset 18");
  EXPECT_EQ(selected.layoutNotes,
            (std::vector<dfuse::TMapNote>{{1, "missing or unknown access letter at offset 18"}}));
}

TEST_F(DeviceWindow, SeveralDevicesAreListedAndNoneIsSelectedUntilTheUserChooses) {
  // Eleven devices make the index reach two digits: entries are numbered right-aligned in two
  // places (" 0:" up to "10:"), and the device without a serial gets no parentheses.
  for (int i = 0; i < 11; ++i) {
    sim::DeviceConfig c;
    c.product = "Board " + std::to_string(i);
    c.serial = i == 1 ? "" : "SN" + std::to_string(i);  // one without a serial number
    TestBed::Get().Plug(c);
  }
  Open();
  const QStringList items = ComboItems();
  ASSERT_EQ(items.size(), 11);
  EXPECT_EQ(items[0], " 0:Board 0 (SN0)");
  EXPECT_EQ(items[1], " 1:Board 1");
  EXPECT_EQ(items[9], " 9:Board 9 (SN9)");
  EXPECT_EQ(items[10], "10:Board 10 (SN10)");
  // With more than one device nothing is opened at start: no entry is current, and the log has no
  // STDFU_Open line.
  EXPECT_EQ(form->comboDevices->currentIndex(), -1);
  EXPECT_TRUE(form->vId->text().isEmpty());
  EXPECT_EQ(LogAfterBanner().count("Found device: "), 11);
  EXPECT_FALSE(LogAfterBanner().join('\n').contains("STDFU_Open"));

  // Choosing the last entry opens it and fills in the identity and targets, as happens for a
  // single device.
  Choose(10);
  EXPECT_EQ(form->vId->text(), "0483");
  EXPECT_EQ(form->deviceMap->rowCount(), 3);
  EXPECT_EQ(LogAfterBanner().last(), "[I]STDFU_GetDFUDescriptor (0x12340000): OK");
}

TEST_F(DeviceWindow, PlugAndUnplugRefreshTheListWhileTheWindowIsOpen) {
  Open();
  ASSERT_EQ(form->comboDevices->count(), 0);
  auto& dev = TestBed::Get().Plug();
  // The running window picks up a plug within five seconds and, since the device is the only one,
  // selects it as it would at start; an unplug then empties both the list and the fields.
  ASSERT_TRUE(QTest::qWaitFor([&] { return form->comboDevices->count() == 1; }, 5000));
  EXPECT_EQ(form->comboDevices->currentIndex(), 0);
  EXPECT_EQ(form->pId->text(), "DF11");
  TestBed::Get().Unplug(dev);
  ASSERT_TRUE(QTest::qWaitFor([&] { return form->comboDevices->count() == 0; }, 5000));
  EXPECT_TRUE(form->pId->text().isEmpty());
  EXPECT_EQ(form->deviceMap->rowCount(), 0);
}

TEST_F(DeviceWindow, AnOpenThatIsRefusedIsLoggedAndChangesNothing) {
  auto& dev = TestBed::Get().Plug();
  sim::Faults f;
  f.deny_open = true;
  dev.SetFaults(f);
  Open();
  // After "Found device" and the path, the refused open adds two lines: the error code and the
  // hint about permissions.
  EXPECT_EQ(LogAfterBanner().mid(2),
            QStringList({"STDFU_Open (0x12340005): System cannot open the specified driver",
                         "permission denied: install the udev rule 70-oskadi-flash.rules (see README, Install)"}));
  EXPECT_TRUE(form->vId->text().isEmpty());
  EXPECT_EQ(form->deviceMap->rowCount(), 0);
}

TEST_F(DeviceWindow, AMappingThatCannotBeReadShowsTheIdentityButNoTargets) {
  auto& dev = TestBed::Get().Plug();
  sim::DeviceConfig other;
  other.serial = "OTHER";
  TestBed::Get().Plug(other);  // two devices: nothing is selected until the user chooses
  sim::Faults f;
  // The device's record is read with the device descriptor first, then the
  // language list, the product and serial strings, then the layout strings:
  // the fifth request asks for the first layout string.
  f.stall = sim::Faults::Stall{sim::Request::kStandard, 5};
  dev.SetFaults(f);
  Open();
  const int logged = form->Memo1->toPlainText().split('\n').size();
  dev.SetFaults(f);  // and the same when the open reads the device again
  Choose(0);
  const QStringList log = form->Memo1->toPlainText().split('\n').mid(logged);
  // Three lines: the open succeeds, the mapping fails with its code, and no alternates are listed;
  // the identity still comes from the record, but there are no targets and every capability box is
  // clear.
  ASSERT_EQ(log.size(), 3) << log.join('\n').toStdString();
  EXPECT_EQ(log[0], "STDFU_Open (0x12340000): OK");
  EXPECT_EQ(log[1], "[I]STDFUPRT_CreateMappingFromDevice (0x1234000A): Cannot access string decriptor");
  EXPECT_EQ(log[2], "NbAlternates: 0");
  EXPECT_EQ(form->vId->text(), "0483");
  EXPECT_EQ(form->deviceMap->rowCount(), 0);
  EXPECT_EQ(Boxes(), (std::vector<bool>{false, false, false, false, false}));
  EXPECT_FALSE(form->Ops.MappingRead());
}

// The screen keeps what it showed, as it always has; the operations keep
// nothing of the device chosen before, so they cannot run on its map.
TEST_F(DeviceWindow, AChoiceThatFailsLeavesNoMapOfTheDeviceBefore) {
  struct Case {
    const char* name;
    sim::Faults faults;  // set for the read on arrival and again for the open
    QStringList log;
    int rows;  // rows of the device before still shown
  };
  sim::Faults refused, unreadable;
  refused.deny_open = true;
  unreadable.stall = sim::Faults::Stall{sim::Request::kStandard, 1};  // the device descriptor
  const Case cases[] = {
      {"open refused", refused,
       {"STDFU_Open (0x12340005): System cannot open the specified driver",
        "permission denied: install the udev rule 70-oskadi-flash.rules (see README, Install)"},
       3},
      {"descriptor unreadable", unreadable, {"STDFU_Open (0x12340000): OK"}, 0},
  };
  // Each case plugs a good device at index 0 and a failing one at index 1, told apart by bcd
  // 0x0105; choosing the good one first reads its map, and choosing the failing one must then drop
  // that map.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestBed::Get().Plug();
    sim::DeviceConfig second;
    second.bcd_device = 0x0105;
    auto& failing = TestBed::Get().Plug(second);
    failing.SetFaults(c.faults);
    Open();
    Choose(0);
    ASSERT_TRUE(form->Ops.MappingRead());
    failing.SetFaults(c.faults);
    const int logged = form->Memo1->toPlainText().split('\n').size();
    Choose(1);
    EXPECT_EQ(form->Memo1->toPlainText().split('\n').mid(logged), c.log);
    // ver still shows the first device's 2200; after a refused open its three rows remain, while
    // the open that succeeded cleared them; either way the operations hold neither a map nor an
    // identity.
    EXPECT_EQ(form->ver->text(), "2200");
    EXPECT_EQ(form->deviceMap->rowCount(), c.rows);
    EXPECT_FALSE(form->Ops.MappingRead());
    EXPECT_FALSE(form->Ops.Selection().Identified());
    const int before_erase = form->Memo1->toPlainText().split('\n').size();
    // Erase then refuses with one log line and starts no operation, so m_OperationCode stays 0.
    form->btnEraseClick();
    EXPECT_EQ(form->Memo1->toPlainText().split('\n').mid(before_erase),
              QStringList({"The memory map of the selected device could not be read; select the device again"}));
    EXPECT_EQ(form->Ops.m_OperationCode, 0u);
    form.reset();
    TestBed::Get().UnplugAll();
  }
}

TEST_F(DeviceWindow, CapabilityBoxesFollowTheAttributes) {
  // From these cases, bits 0, 1 and 3 check upload, download and detach, bit 2 checks
  // manifestation, and bit 7 checks accelerated upload.
  const std::pair<std::uint8_t, std::vector<bool>> cases[] = {
      {0x0B, {true, true, true, false, false}},
      {0x80, {false, false, false, false, true}},
      {0x04, {false, false, false, true, false}},
      {0x7F, {true, true, true, true, false}},  // bits 4 to 6 are not shown
  };
  for (const auto& [attributes, boxes] : cases) {
    sim::DeviceConfig c;
    c.attributes = attributes;
    TestBed::Get().Plug(c);
    Open();
    EXPECT_EQ(Boxes(), boxes) << int(attributes);
    form.reset();
    TestBed::Get().UnplugAll();
  }
}

// Tab into the list: the first row is current, so Enter opens it and Down
// goes to the second.
TEST_F(DeviceWindow, TheTargetListMakesItsFirstRowCurrentWhenItGetsTheFocus) {
  TestBed::Get().Plug();
  Open();
  // Keyboard focus only moves in a shown, active window.
  form->show();
  QApplication::setActiveWindow(form.get());
  form->btnErase->setFocus();
  QTest::keyClick(form->btnErase, Qt::Key_Tab);
  ASSERT_TRUE(form->deviceMap->hasFocus());
  EXPECT_EQ(form->deviceMap->currentRow(), 0);
  QTest::keyClick(form->deviceMap, Qt::Key_Down);
  EXPECT_EQ(form->deviceMap->currentRow(), 1);
}

// Two boards of one kind: the closed box keeps the serial's end in sight, and
// its tooltip holds the whole name and the USB path.
TEST_F(DeviceWindow, TheDeviceBoxShowsTheSerialsEndAndTheWholeNameInItsTooltip) {
  TestBed::Get().Plug();
  Open();
  const QString name = form->comboDevices->itemText(0);
  const QString path = QString::fromStdString(form->DeviceList[0].SymLink);
  EXPECT_EQ(form->comboDevices->toolTip(), name + "\n" + path);
  const QFontMetrics metrics(form->comboDevices->font());
  // Given two thirds of the name's width, the shown text keeps the name's start and the serial's
  // end; given one pixel more than its full width, the name comes back unchanged.
  const QString shown = DeviceBoxText(name, metrics, metrics.horizontalAdvance(name) * 2 / 3);
  EXPECT_TRUE(shown.endsWith("A3036)")) << shown.toStdString();
  EXPECT_TRUE(shown.startsWith(" 0:STM")) << shown.toStdString();
  EXPECT_EQ(DeviceBoxText(name, metrics, metrics.horizontalAdvance(name) + 1), name);
}

TEST_F(DeviceWindow, DoubleClickingATargetShowsItsSectors) {
  TestBed::Get().Plug();
  Open();
  QStringList rows;
  // Runs where the form would show a modal window: it checks that the window is the sector form
  // and records the first seven cells of each row, joined by '|'.
  dialogs.on_modal = [&](QWidget* w) {
    auto* sectors = qobject_cast<device::TSectorForm*>(w);
    ASSERT_NE(sectors, nullptr);
    sectors->show();
    auto* t = sectors->sectorMap();
    for (int r = 0; r < t->rowCount(); ++r) {
      QStringList cells;
      for (int c = 0; c < 7; ++c) cells << t->item(r, c)->text();
      rows << cells.join('|');
    }
  };
  form->deviceMapDblClick();  // nothing selected: no window
  EXPECT_EQ(dialogs.modal_shown, 0);
  form->deviceMap->selectRow(0);
  form->deviceMapDblClick();
  ASSERT_EQ(dialogs.modal_shown, 1);
  ASSERT_EQ(rows.size(), 12);
  // Target 0 has 12 sectors; sector 4 starts at 0x08010000 and is 64 KB, or 0x10000 bytes, so it
  // ends at 0x0801FFFF.
  EXPECT_EQ(rows[0], "0|0x08000000|0x08003FFF|16 KB|True|True|True");
  EXPECT_EQ(rows[4], "4|0x08010000|0x0801FFFF|64 KB|True|True|True");
  EXPECT_EQ(rows[11], "11|0x080E0000|0x080FFFFF|128 KB|True|True|True");
  rows.clear();
  form->deviceMap->selectRow(2);
  form->deviceMapDblClick();
  ASSERT_EQ(rows.size(), 2);
  // Target 2 has two sectors: 512 B from 0x1FFF7800 to 0x1FFF79FF, and 16 B right after them.
  EXPECT_EQ(rows[0], "0|0x1FFF7800|0x1FFF79FF|512 B|True|True|False");
  EXPECT_EQ(rows[1], "1|0x1FFF7A00|0x1FFF7A0F|16 B|True|True|False");
}

TEST_F(DeviceWindow, EnterOnATargetOpensItsSectorsCentredOverTheWindowInItsFont) {
  TestBed::Get().Plug();
  Open();
  form->move(240, 20);
  form->show();
  QRect shown;
  QWidget* owner = nullptr;
  QFont font;
  int rows = -1;
  dialogs.on_modal = [&](QWidget* w) {
    auto* sectors = qobject_cast<device::TSectorForm*>(w);
    ASSERT_NE(sectors, nullptr);
    sectors->show();
    shown = sectors->geometry();
    owner = sectors->parentWidget();
    font = sectors->font();
    rows = sectors->sectorMap()->rowCount();
  };
  form->deviceMap->setFocus();
  form->deviceMap->selectRow(0);
  QTest::keyClick(form->deviceMap, Qt::Key_Return);
  ASSERT_EQ(dialogs.modal_shown, 1);
  EXPECT_EQ(rows, 12);
  EXPECT_EQ(owner, form.get());
  // The sector window is owned by the form, its centre lies within 40 pixels (Manhattan distance)
  // of the form's centre, and it uses a 13 px font in the form's family.
  EXPECT_LE((shown.center() - form->geometry().center()).manhattanLength(), 40);
  EXPECT_EQ(font.pixelSize(), 13);
  EXPECT_EQ(font.family(), form->font().family());

  // Against the screen's left edge, centring would put half of it out of sight.
  const QRect area = form->screen()->availableGeometry();
  // Even with the window against the screen's left edge, the sector window must lie wholly inside
  // the available area.
  form->move(area.left(), 60);
  QTest::keyClick(form->deviceMap, Qt::Key_Return);
  ASSERT_EQ(dialogs.modal_shown, 2);
  EXPECT_TRUE(area.contains(shown)) << shown.x() << "," << shown.y() << " " << shown.width() << "x" << shown.height();
}

}  // namespace
}  // namespace oskadi::app
