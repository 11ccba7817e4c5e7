#include "app/flash_form.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QShortcut>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QTableWidget>
#include <QTextCursor>
#include <QTimer>
#include <QToolButton>
#include <QWhatsThis>

#include <utility>

#include "app/dialogs.h"
#include "codec/codec.h"
#include "device/usb_ctl.h"
#include "ops/failure_reason.h"
#include "platform/settings.h"
#include "dfuse/usb/version.h"
#include "platform/text.h"

namespace oskadi::app {

namespace {

QString Repeat(QChar c, int n) { return QString(n, c); }

// A check box that shows a state and takes no input, yet does not look disabled.
class ReadOnlyCheckBox : public QCheckBox {
 public:
  using QCheckBox::QCheckBox;

 protected:
  void nextCheckState() override {}
  void keyPressEvent(QKeyEvent* e) override { e->ignore(); }
};

QCheckBox* ReadOnlyCheck(const QString& caption, QWidget* parent, QRect geometry) {
  auto* box = new ReadOnlyCheckBox(caption, parent);
  box->setGeometry(geometry);
  box->setStyleSheet(QStringLiteral("QCheckBox { spacing: 3px; }"));  // the captions fit their laid-out widths
  box->setFocusPolicy(Qt::NoFocus);
  return box;
}

QPushButton* Button(const QString& caption, QWidget* parent, QRect geometry) {
  auto* b = new QPushButton(caption, parent);
  b->setGeometry(geometry);
  return b;
}

QLineEdit* IdentityEdit(QWidget* parent, QRect geometry) {
  auto* e = new QLineEdit(parent);
  e->setGeometry(geometry);
  e->setReadOnly(true);
  e->setAlignment(Qt::AlignCenter);
  return e;
}

// The closed device box shows the middle of a long name left out, not its
// end: two boards of one kind differ only in their serial numbers' last digits.
class TDeviceComboBox : public QComboBox {
 public:
  using QComboBox::QComboBox;

 protected:
  void paintEvent(QPaintEvent*) override {
    QStylePainter painter(this);
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    const QRect field = style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    option.currentText = DeviceBoxText(option.currentText, fontMetrics(), field.width());
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
  }
};

}  // namespace

QString DeviceBoxText(const QString& text, const QFontMetrics& metrics, int width) {
  return metrics.elidedText(text, Qt::ElideMiddle, width);
}

QString StartupBanner() {
  const QString crlf = QStringLiteral("\r\n");
  return QStringLiteral("\u2554") + Repeat(QChar(0x2550), 30) + QStringLiteral("\u2557") + crlf +
         Repeat(' ', 31) + QStringLiteral("Oskadi Flash - v" OSKADI_VERSION) + crlf +
         QStringLiteral(" (c) Oskadi. All rights reserved.") + crlf +
         QStringLiteral(" Oskadi DfuSe layer over libusb ") + QString::fromStdString(dfuse::usb::LibusbVersion()) + crlf +
         QStringLiteral(" Report problems to support@oskadi.example") + crlf + crlf +
         QStringLiteral("\u255A") + Repeat(QChar(0x2550), 30) + QStringLiteral("\u255D");
}

QString AboutText() {
  const QString crlf = QStringLiteral("\r\n");
  return QStringLiteral("\u2554") + Repeat(QChar(0x2550), 38) + QStringLiteral("\u2557") + crlf +
         Repeat(' ', 26) + QStringLiteral("Oskadi Flash - v" OSKADI_VERSION) + crlf +
         QStringLiteral(" (c) Oskadi. All rights reserved.") + crlf + QStringLiteral(" Features:") + crlf +
         QStringLiteral(" - Device details") + crlf + QStringLiteral(" - Device sector listing") + crlf +
         QStringLiteral(" - Device firmware upgrade via DFU mode") + crlf +
         QStringLiteral(" - Device firmware backup") + crlf + QStringLiteral("\u255A") + Repeat(QChar(0x2550), 38) +
         QStringLiteral("\u255D");
}

TFlashForm::TFlashForm(Services services, QWidget* parent)
    : QWidget(parent), Ops(*services.dfu, *this), services_(services) {
  BuildControls();
  FormCreate();
}

TFlashForm::~TFlashForm() { FormDestroy(); }

void TFlashForm::BuildControls() {
  setObjectName(QStringLiteral("FlashForm"));
  setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowContextHelpButtonHint | Qt::WindowCloseButtonHint);
  setFixedSize(334, 562);  // the client area; the frame is the window manager's
  QFont f(QStringLiteral("Arial"));
  f.setPixelSize(13);
  setFont(f);

  sGroupBox1 = new QGroupBox(QStringLiteral("Device Info"), this);
  sGroupBox1->setGeometry(7, 1, 320, 142);
  comboDevices = new TDeviceComboBox(sGroupBox1);
  comboDevices->setGeometry(5, 22, 238, 26);
  comboDevices->setEditable(false);
  btnScanDevices = Button(QStringLiteral("Scan"), sGroupBox1, {248, 22, 66, 26});
  sLabel1 = new QLabel(QStringLiteral("VID"), sGroupBox1);
  sLabel1->move(5, 61);
  sLabel2 = new QLabel(QStringLiteral("PID"), sGroupBox1);
  sLabel2->move(75, 61);
  sLabel3 = new QLabel(QStringLiteral("Version"), sGroupBox1);
  sLabel3->move(150, 61);
  vId = IdentityEdit(sGroupBox1, {28, 58, 45, 26});
  pId = IdentityEdit(sGroupBox1, {101, 58, 45, 26});
  ver = IdentityEdit(sGroupBox1, {198, 58, 45, 26});
  btnErase = Button(QStringLiteral("Erase"), sGroupBox1, {248, 58, 66, 26});
  chkCanUpload = ReadOnlyCheck(QStringLiteral("Can Upload"), sGroupBox1, {5, 90, 87, 22});
  chkCanDownload = ReadOnlyCheck(QStringLiteral("Can Download"), sGroupBox1, {5, 115, 103, 22});
  chkCanDetach = ReadOnlyCheck(QStringLiteral("Can Detach"), sGroupBox1, {116, 90, 88, 22});
  chkManifestation = ReadOnlyCheck(QStringLiteral("Manifestation"), sGroupBox1, {212, 90, 97, 22});
  chkAceleratedUpload = ReadOnlyCheck(QStringLiteral("Accelerated Upload (ST)"), sGroupBox1, {116, 117, 161, 22});

  GroupSectors = new QGroupBox(QStringLiteral("Sectors"), this);
  GroupSectors->setGeometry(7, 146, 320, 143);
  deviceMap = new QTableWidget(0, 3, GroupSectors);
  deviceMap->setGeometry(2, 16, 316, 125);
  deviceMap->setHorizontalHeaderLabels({"Target Id", "Name", "Sectors"});
  deviceMap->setColumnWidth(0, 60);
  deviceMap->setColumnWidth(1, 150);
  deviceMap->setColumnWidth(2, 100);
  deviceMap->horizontalHeaderItem(2)->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
  deviceMap->verticalHeader()->hide();
  deviceMap->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
  deviceMap->setShowGrid(true);
  deviceMap->setSelectionBehavior(QAbstractItemView::SelectRows);
  deviceMap->setSelectionMode(QAbstractItemView::SingleSelection);
  deviceMap->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Tab moves on to the next control, as everywhere else in the window;
  // the arrow keys move between rows.
  deviceMap->setTabKeyNavigation(false);
  deviceMap->installEventFilter(this);

  GroupUpgrade = new QGroupBox(QStringLiteral("Firmware Upgrade"), this);
  GroupUpgrade->setGeometry(7, 293, 320, 86);
  dfuSelector = new QLineEdit(GroupUpgrade);
  dfuSelector->setGeometry(7, 25, 305 - 26, 26);
  dfuSelector->setMaxLength(kMaxTypedPath);
  dfuSelectorBrowse = new QToolButton(GroupUpgrade);
  dfuSelectorBrowse->setText(QStringLiteral("..."));
  dfuSelectorBrowse->setGeometry(7 + 305 - 26, 25, 26, 26);
  btnAbort = Button(QStringLiteral("Abort"), GroupUpgrade, {7, 55, 66, 26});
  btnVerify = Button(QStringLiteral("Verify"), GroupUpgrade, {87, 55, 66, 26});
  btnBackup = Button(QStringLiteral("Backup"), GroupUpgrade, {166, 55, 66, 26});
  btnUpgrade = Button(QStringLiteral("Flash"), GroupUpgrade, {246, 55, 66, 26});

  GroupStatus = new QGroupBox(QStringLiteral("Status"), this);
  GroupStatus->setGeometry(7, 382, 320, 173);
  Memo1 = new QPlainTextEdit(GroupStatus);
  Memo1->setGeometry(2, 18, 316, 132);
  Memo1->setReadOnly(true);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // Result lines and paths are longer than the memo is wide: wrap them, even
  // inside a word, so that nothing ends off-screen and the view never scrolls sideways.
  Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  Memo1->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  Memo1->setTabChangesFocus(true);
  // Reached with Tab like every other control, so it shows when it has the focus.
  Memo1->setStyleSheet(QStringLiteral("QPlainTextEdit:focus { border: 2px solid palette(highlight); }"));
  StatusBar = new QWidget(GroupStatus);
  StatusBar->setGeometry(2, 152, 316, 19);
  StatusPanel0 = new QLabel(StatusBar);
  // Panel 0 is 150 wide, but its text ends where the bar begins: a label
  // painted over the bar would let the bar believe it had drawn steps it never
  // showed, and the bar would stall until the end.
  StatusPanel0->setGeometry(0, 0, 142, 19);
  StatusPanel1 = new QLabel(StatusBar);
  StatusPanel1->setGeometry(150, 0, 50, 19);
  m_Progress = new QProgressBar(this);
  m_Progress->setRange(0, 100);
  m_Progress->setValue(0);
  m_Progress->setTextVisible(false);
  m_Progress->setGeometry(142, 0, 174, 19);

  // Tab order: "Firmware Upgrade", "Status", "Device Info", "Sectors".
  QWidget::setTabOrder(dfuSelector, dfuSelectorBrowse);
  QWidget::setTabOrder(dfuSelectorBrowse, btnAbort);
  QWidget::setTabOrder(btnAbort, btnVerify);
  QWidget::setTabOrder(btnVerify, btnBackup);
  QWidget::setTabOrder(btnBackup, btnUpgrade);
  QWidget::setTabOrder(btnUpgrade, Memo1);
  QWidget::setTabOrder(Memo1, comboDevices);
  QWidget::setTabOrder(comboDevices, btnScanDevices);
  QWidget::setTabOrder(btnScanDevices, vId);
  QWidget::setTabOrder(vId, pId);
  QWidget::setTabOrder(pId, ver);
  QWidget::setTabOrder(ver, btnErase);
  QWidget::setTabOrder(btnErase, deviceMap);

  OperationCtl = new QTimer(this);
  OperationCtl->setInterval(500);
  // A tick that runs long is followed by the next at once, never overlapped:
  // the timer fires on the UI thread, which is busy until the tick returns.
  OperationCtl->setTimerType(Qt::PreciseTimer);
  connect(OperationCtl, &QTimer::timeout, this, &TFlashForm::OperationCtlTimer);
  connect(dfuSelectorBrowse, &QToolButton::clicked, this, &TFlashForm::BrowseFirmware);
  connect(btnScanDevices, &QPushButton::clicked, this, &TFlashForm::btnScanDevicesClick);
  connect(btnUpgrade, &QPushButton::clicked, this, &TFlashForm::btnUpgradeClick);
  connect(btnVerify, &QPushButton::clicked, this, &TFlashForm::btnVerifyClick);
  connect(btnBackup, &QPushButton::clicked, this, &TFlashForm::btnBackupClick);
  connect(btnErase, &QPushButton::clicked, this, &TFlashForm::btnEraseClick);
  connect(btnAbort, &QPushButton::clicked, this, &TFlashForm::btnAbortClick);
  // A chosen path is checked at once; a typed one once typing pauses, or on
  // Enter, not at every keystroke with a line for every partial path.
  typingPause_ = new QTimer(this);
  typingPause_->setSingleShot(true);
  typingPause_->setInterval(kTypingPauseMs);
  connect(typingPause_, &QTimer::timeout, this, &TFlashForm::dfuSelectorChange);
  // QLineEdit tells a typed change (textEdited) before the change itself.
  connect(dfuSelector, &QLineEdit::textEdited, this, [this] { typed_ = true; });
  connect(dfuSelector, &QLineEdit::textChanged, this, [this] {
    if (std::exchange(typed_, false))
      typingPause_->start();
    else
      dfuSelectorChange();
  });
  connect(dfuSelector, &QLineEdit::returnPressed, this, [this] {
    if (!typingPause_->isActive()) return;
    typingPause_->stop();
    dfuSelectorChange();
  });
  connect(dfuSelector, &QLineEdit::textEdited, this, [this](const QString& text) {
    // A browsed path may be longer than what one may type; typing is limited again once it fits.
    if (text.size() <= kMaxTypedPath) dfuSelector->setMaxLength(kMaxTypedPath);
  });
  connect(comboDevices, &QComboBox::activated, this, &TFlashForm::comboDevicesChange);  // the user's choice only
  // The closed box's tooltip is the chosen device's whole name and path.
  connect(comboDevices, &QComboBox::currentIndexChanged, this,
          [this](int i) { comboDevices->setToolTip(comboDevices->itemData(i, Qt::ToolTipRole).toString()); });
  connect(deviceMap, &QTableWidget::cellDoubleClicked, this, [this] { deviceMapDblClick(); });

  // Window managers seldom show a help button: F1 shows the about box too.
  auto* help = new QShortcut(QKeySequence(Qt::Key_F1), this);
  connect(help, &QShortcut::activated, this, &TFlashForm::ShowAbout);
}

void TFlashForm::FormCreate() {
  // No map until a device is selected; the operations refuse to run without one.
  Ops.ClearSelection();
  setWindowTitle(QString::fromLatin1(kCaption));
  QApplication::setApplicationDisplayName(QString());
  QApplication::setApplicationName(QStringLiteral("Oskadi Flash"));
  ops::ParseGuid(ops::DEFAULT_DFU_GUID, Ops.DFU_GUID);
  LogBanner(StartupBanner());
  // m_Progress lives in the status bar, from its left edge 142, full height.
  m_Progress->setParent(StatusBar);
  m_Progress->setGeometry(142, 0, 174, StatusBar->height());
  m_Progress->show();
  OperationCtl->start();
  if (services_.devices) {
    DFUCtl = std::make_unique<device::TUSBCtl>(services_.devices);
    DFUCtl->OnUSBArrival = [this](device::TUSBCtl*) { OnUSBDFUArrival(); };
    DFUCtl->OnUSBRemoval = [this](device::TUSBCtl*) { OnUSBDFURemoval(); };
  }
  Refresh();
  SetUpCodec();
}

void TFlashForm::SetUpCodec() {
  crypt_ = std::make_unique<codec::TCryptographicLibrary>();
  codec_ = std::make_unique<codec::TCodec>();
  codec_->SetNewFileMode(0600);  // it writes plain firmware only into the private folder
  Ops.SetCodec(codec_.get());
  codec_->SetCryptoLibrary(crypt_.get());
  codec_->SetStreamCipherId("native.StreamToBlock");
  codec_->SetBlockCipherId("native.AES-256");
  codec_->SetChainModeId("native.CBC");
  try {
    std::u16string password = platform::LoadCodecPassword();
    codec_->SetPassword(password);
    platform::WipeString(password);
  } catch (const platform::SettingsError& e) {
    // Without the password the codec stays keyless: every file operation then
    // fails with the codec's own message, and this line says why.
    Log(QString::fromStdString(e.what()));
  }
}

void TFlashForm::FormDestroy() {
  if (OperationCtl) OperationCtl->stop();
  DFUCtl.reset();  // no device notice reaches a window that is going
}

void TFlashForm::closeEvent(QCloseEvent* e) {
  if (Ops.Busy()) {
    // Quitting mid-operation would leave the device half-written and busy:
    // stop it as Abort does, and go once the device is back in dfuIDLE.
    if (!closing_) {
      if (Ops.m_OperationCode != 0 &&
          !services_.dialogs->Confirm(this, windowTitle(),
                                      QStringLiteral("An operation is running. Stop it and quit?"))) {
        e->ignore();
        return;
      }
      closing_ = true;
      if (Ops.m_OperationCode != 0) Guarded([this] { Ops.Abort(); });
    }
    e->ignore();
    return;
  }
  FormDestroy();
  QWidget::closeEvent(e);
}

bool TFlashForm::eventFilter(QObject* watched, QEvent* e) {
  // Entering the list makes its first row current, so Enter and the arrows
  // act on a row from the first key.
  if (watched == deviceMap && e->type() == QEvent::FocusIn && deviceMap->currentRow() < 0 && deviceMap->rowCount() > 0)
    deviceMap->setCurrentCell(0, 0);
  if (watched == deviceMap && e->type() == QEvent::KeyPress) {
    const auto* k = static_cast<QKeyEvent*>(e);
    // Enter on a target row opens its sectors, as a double-click does.
    if (k->key() == Qt::Key_Return || k->key() == Qt::Key_Enter) {
      deviceMapDblClick();
      return true;
    }
    // Ctrl+Tab leaves the list too, as it leaves the log.
    if ((k->key() == Qt::Key_Tab || k->key() == Qt::Key_Backtab) && (k->modifiers() & Qt::ControlModifier)) {
      const bool back = k->key() == Qt::Key_Backtab || (k->modifiers() & Qt::ShiftModifier);
      focusNextPrevChild(!back);
      return true;
    }
  }
  return QWidget::eventFilter(watched, e);
}

bool TFlashForm::event(QEvent* e) {
  // The title bar's help button asks for context help; show the about box instead.
  if (e->type() == QEvent::EnterWhatsThisMode) {
    QWhatsThis::leaveWhatsThisMode();
    ShowAbout();
    return true;
  }
  return QWidget::event(e);
}

void TFlashForm::ShowAbout() {
  const QPoint pos(frameGeometry().left() + 38, height() / 2);
  services_.dialogs->ShowMessage(this, windowTitle(), AboutText(), pos);
}

void TFlashForm::LogBanner(const QString& text) {
  // The frame lines are as wide as the log or wider in the window's font; in
  // a font just small enough they stay whole instead of wrapping a corner
  // onto a line of its own.
  // Measured from the log's own geometry, which holds before it is first
  // shown, with a character's width to spare for how the layout rounds.
  const QStyle* style = Memo1->style();
  const int scrollBar = std::max(Memo1->verticalScrollBar()->sizeHint().width(),
                                 style->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, Memo1->verticalScrollBar()));
  const qreal room = Memo1->width() - 2 * Memo1->frameWidth() - scrollBar -
                     2 * Memo1->document()->documentMargin() - 4;
  QTextCursor cursor(Memo1->document());
  cursor.movePosition(QTextCursor::End);
  const QStringList lines = text.split(QStringLiteral("\r\n"));
  for (int i = 0; i < lines.size(); ++i) {
    if (i > 0 || !Memo1->document()->isEmpty()) cursor.insertBlock();
    QFont font = Memo1->font();
    for (int px = font.pixelSize() > 0 ? font.pixelSize() : 13; px >= 5; --px) {
      font.setPixelSize(px);
      const QFontMetricsF metrics(font);
      if (metrics.horizontalAdvance(lines[i]) + metrics.averageCharWidth() <= room) break;
    }
    QTextCharFormat format;
    format.setFont(font);
    cursor.insertText(lines[i], format);
  }
  Memo1->ensureCursorVisible();
}

void TFlashForm::Log(const QString& text) {
  QString t = text;
  t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  Memo1->appendPlainText(t);
}

void TFlashForm::LockControls() {
  btnAbort->setEnabled(true);
  for (QPushButton* b : {btnScanDevices, btnUpgrade, btnErase, btnBackup, btnVerify}) b->setEnabled(false);
}

void TFlashForm::LockControlsWhileStopping() {
  for (QPushButton* b : {btnAbort, btnScanDevices, btnUpgrade, btnErase, btnBackup, btnVerify}) b->setEnabled(false);
}

void TFlashForm::UnlockControls() {
  btnAbort->setEnabled(false);
  for (QPushButton* b : {btnScanDevices, btnUpgrade, btnErase, btnBackup, btnVerify}) b->setEnabled(true);
}

template <class F>
void TFlashForm::Guarded(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    services_.dialogs->ShowError(this, QString::fromStdString(e.what()));
  }
}

std::optional<std::string> TFlashForm::SelectedDeviceLink() {
  if (const auto* d = SelectedDevice()) return d->SymLink;
  return std::nullopt;
}

void TFlashForm::ShowProgress(int percent, const std::string& bytes_text) {
  m_Progress->setValue(percent);
  m_Progress->update();  // every tick's step is drawn, however small
  StatusPanel0->setText(QString::fromStdString(bytes_text));
}

void TFlashForm::OperationCtlTimer() {
  const bool running = Ops.Running();
  Guarded([this] { Ops.OperationCtlTimer(); });
  if (running && !Ops.Running()) OperationEnded();
  if (selectionPending_ && !Ops.Busy()) {
    selectionPending_ = false;
    SelectDevice();
  }
  if (closing_ && !Ops.Busy()) close();
}

template <class F>
void TFlashForm::Operation(const char* action, F&& start) {
  if (!Ops.Busy()) action_ = action;
  const std::uint32_t begun = Ops.OperationsBegun();
  Guarded(std::forward<F>(start));
  // A launch the layer refused has had its failure report.
  if (Ops.OperationsBegun() != begun && !Ops.Busy() && Ops.FailureReported()) ReportFailure();
}

void TFlashForm::ReportFailure() {
  const std::string reason = ops::FailureReason(Ops.Outcome(), Ops.Failure());
  Log(QString::fromLatin1(action_) + QStringLiteral(" failed: ") + QString::fromStdString(reason));
}

void TFlashForm::OperationEnded() {
  switch (Ops.Outcome()) {
    case ops::TOutcome::kBackupFailed:
    case ops::TOutcome::kVerifyFailed:
      // The device was read to the end, but the operation did not succeed.
      m_Progress->setValue(0);
      ReportFailure();
      break;
    case ops::TOutcome::kFailed: ReportFailure(); break;
    default: break;
  }
}

void TFlashForm::btnUpgradeClick() {
  Operation("Flash", [this] { Ops.Download(dfuSelector->text().toStdString()); });
}
void TFlashForm::btnVerifyClick() {
  Operation("Verify", [this] { Ops.Verify(dfuSelector->text().toStdString()); });
}
void TFlashForm::btnEraseClick() { Operation("Erase", [this] { Ops.Erase(); }); }
void TFlashForm::btnAbortClick() { Guarded([this] { Ops.Abort(); }); }
void TFlashForm::dfuSelectorChange() { Guarded([this] { Ops.CheckFirmwareFile(dfuSelector->text().toStdString()); }); }

void TFlashForm::btnBackupClick() {
  Operation("Backup", [this] {
    if (!Ops.CheckSelection()) return;
    // Refused before the dialog: nothing to read means no file to name.
    if (!Ops.CheckMapFor(dfuse::OPERATION_UPLOAD, "Backup")) return;
    // Beside the chosen firmware file, where the user keeps this board's files.
    QString folder = QStringLiteral(".");
    if (const QFileInfo current(dfuSelector->text()); !dfuSelector->text().isEmpty() && current.absoluteDir().exists())
      folder = current.absolutePath();
    const auto chosen = services_.dialogs->AskSaveFile(this, QStringLiteral("Dfu Files (*.dfu)"), folder,
                                                       QStringLiteral("backup"), QStringLiteral("dfu"));
    if (!chosen) return;
    Ops.Upload(chosen->toStdString());
  });
}

void TFlashForm::BrowseFirmware() {
  // Start where the current file is, so the next release beside it is one click away.
  QString folder;
  if (const QFileInfo current(dfuSelector->text()); !dfuSelector->text().isEmpty() && current.absoluteDir().exists())
    folder = current.absolutePath();
  if (auto name = services_.dialogs->AskOpenFile(this, QStringLiteral("DFU Files (*.dfu)"), folder)) {
    // The limit is for typing: a chosen path is taken whole, never cut.
    dfuSelector->setMaxLength(std::max(kMaxTypedPath, static_cast<int>(name->size())));
    dfuSelector->setText(*name);
  }
}

}  // namespace oskadi::app
