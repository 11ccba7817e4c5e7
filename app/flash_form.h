#pragma once
// The main window: every control, the log and the window's own state.
#include <QString>
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "device/enumeration.h"
#include "dfuse/layer/dfuse_library.h"
#include "ops/flash_operations.h"
#include "oskadi_version.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTableWidget;
class QFontMetrics;
class QTimer;
class QToolButton;

namespace oskadi::device {
class TUSBCtl;
}
namespace oskadi::dfuse::usb {
class DeviceRegistry;
}
namespace oskadi::codec {
class TCodec;
class TCryptographicLibrary;
}  // namespace oskadi::codec

namespace oskadi::app {

class IDialogs;

inline constexpr const char* kCaption = "Oskadi Flash v" OSKADI_VERSION;
// The most a user may type into the firmware file field.
inline constexpr int kMaxTypedPath = 255;

QString StartupBanner();
QString AboutText();
// A device's name as the closed device box shows it within `width` pixels:
// whole when it fits, else with its middle left out, so the serial's end shows.
QString DeviceBoxText(const QString& text, const QFontMetrics& metrics, int width);

class TFlashForm : public QWidget, private ops::IOperationHost {
  Q_OBJECT
 public:
  struct Services {
    dfuse::IDfuseLibrary* dfu = nullptr;
    device::IDeviceEnumerator* enumerator = nullptr;
    IDialogs* dialogs = nullptr;
    // The DfuSe layer's device registry, which the device watcher keeps
    // current; none, no watcher (the list stays as the enumerator has it).
    std::shared_ptr<dfuse::usb::DeviceRegistry> devices;
  };
  explicit TFlashForm(Services services, QWidget* parent = nullptr);
  ~TFlashForm() override;

  void Log(const QString& text);
  // The start-up banner, its frame lines kept within the log's width.
  void LogBanner(const QString& text);
  // How long typing must pause before a typed path is checked.
  static constexpr int kTypingPauseMs = 400;

  // The window's state. The selected device (its descriptor and map, as the
  // selection returned them) and the running operation live in Ops, where
  // the operations and the command-line tool share them.
  device::TDFUDeviceList DeviceList;
  ops::TDeviceMap DeviceMappingList;  // the window's own copy, sectors included
  ops::TFlashOperations Ops;

  // Controls, named as everywhere else in the program.
  QGroupBox* sGroupBox1;
  QComboBox* comboDevices;
  QPushButton* btnScanDevices;
  QLabel *sLabel1, *sLabel2, *sLabel3;
  QLineEdit *vId, *pId, *ver;
  QPushButton* btnErase;
  QCheckBox *chkCanUpload, *chkCanDownload, *chkCanDetach, *chkManifestation, *chkAceleratedUpload;
  QGroupBox* GroupSectors;
  QTableWidget* deviceMap;
  QGroupBox* GroupUpgrade;
  QLineEdit* dfuSelector;
  QToolButton* dfuSelectorBrowse;
  QPushButton *btnAbort, *btnVerify, *btnBackup, *btnUpgrade;
  QGroupBox* GroupStatus;
  QPlainTextEdit* Memo1;
  QWidget* StatusBar;
  QLabel* StatusPanel0;
  QLabel* StatusPanel1;
  QProgressBar* m_Progress;
  QTimer* OperationCtl;
  std::unique_ptr<device::TUSBCtl> DFUCtl;

  codec::TCryptographicLibrary* Crypt() const { return crypt_.get(); }
  codec::TCodec* Codec() const { return codec_.get(); }

  void ShowAbout();
  void LockControls() override;
  void UnlockControls() override;
  void LockControlsWhileStopping() override;
  // The running operation's progress: the bar and panel 0's byte count.
  void ShowProgress(int percent, const std::string& bytes_text) override;

  // Devices: the list, selection and identity, the sector window.
  device::TDFUDeviceList GetDFUDeviceList();
  void Refresh();
  void SelectDevice();
  void deviceMapDblClick();
  void btnScanDevicesClick() { Refresh(); }
  void comboDevicesChange() { SelectDevice(); }
  void OnUSBDFUArrival() { Refresh(); }
  void OnUSBDFURemoval() { Refresh(); }

  // The operations' buttons.
  void btnUpgradeClick();
  void btnVerifyClick();
  void btnBackupClick();
  void btnEraseClick();
  void btnAbortClick();
  void dfuSelectorChange();
  void OperationCtlTimer();

 protected:
  bool event(QEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  void BuildControls();
  void FormCreate();
  void FormDestroy();
  void SetUpCodec();
  void BrowseFirmware();
  // An operation the user asked for: `action` names it in its failure line.
  template <class F>
  void Operation(const char* action, F&& start);
  // The last line of an operation that failed: why, in the tool's words.
  void ReportFailure();
  void OperationEnded();
  // Runs a handler; an error it raises goes to the error report, once.
  template <class F>
  void Guarded(F&& f);

  // What the operations ask of the window.
  void Log(const std::string& text) override { Log(QString::fromStdString(text)); }
  std::optional<std::string> SelectedDeviceLink() override;
  const device::TDFUDeviceInfo* SelectedDevice() const;

  Services services_;
  QTimer* typingPause_ = nullptr;
  bool typed_ = false;  // the change under way comes from the keyboard
  bool closing_ = false;  // asked to close while an operation ran: closes once it has ended
  // A device chosen while an operation ran: selected once it has ended, so
  // that the device at work gets no request but the operation's.
  bool selectionPending_ = false;
  const char* action_ = "";  // the operation last asked for, as its failure line names it
  std::unique_ptr<codec::TCryptographicLibrary> crypt_;
  std::unique_ptr<codec::TCodec> codec_;
};

}  // namespace oskadi::app
