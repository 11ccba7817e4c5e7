#pragma once
// The main window: every control, the log and the window's own state.
#include <QString>
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include "device/enumeration.h"
#include "dfuse/dfuse_library.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTableWidget;
class QTimer;
class QToolButton;

namespace oskadi::device {
class TUSBCtl;
}
namespace oskadi::dfuse::usb {
class UsbContext;
}
namespace oskadi::codec {
class TCodec;
class TCryptographicLibrary;
}  // namespace oskadi::codec

namespace oskadi::app {

class IDialogs;

inline constexpr const char* kCaption = "Oskadi Flash v1.4";
inline constexpr const char* DEFAULT_DFU_GUID = "{3FE809AB-FB91-4CB5-A643-69670D52366E}";
inline constexpr dfuse::GUID APP_GUID = {0xCB979912, 0x5029, 0x420A, {0xAE, 0xB1, 0x34, 0xFC, 0x0A, 0x7D, 0x57, 0x26}};

// Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"; false when malformed.
bool ParseGuid(std::string_view text, dfuse::GUID& out);

QString StartupBanner();
QString AboutText();

class TFlashForm : public QWidget {
  Q_OBJECT
 public:
  struct Services {
    dfuse::IDfuseLibrary* dfu = nullptr;
    device::IDeviceEnumerator* enumerator = nullptr;
    IDialogs* dialogs = nullptr;
    // Where the device watcher listens; none, no watcher (the "Scan" button still works).
    std::shared_ptr<dfuse::usb::UsbContext> usb;
  };
  explicit TFlashForm(Services services, QWidget* parent = nullptr);
  ~TFlashForm() override;

  void Log(const QString& text);

  // The window's state, read by tests as the rest of the program reads it.
  device::TDFUDeviceList DeviceList;
  dfuse::USB_DEVICE_DESCRIPTOR DeviceDesc{};
  std::vector<dfuse::TMapping> DeviceMappingList;
  dfuse::DWORD m_OperationCode = 0;
  std::string m_UpFileName;
  dfuse::HANDLE m_BufferedImage = 0;
  dfuse::PMAPPING m_pMapping = nullptr;
  dfuse::DWORD m_NbAlternates = 0;
  std::int32_t m_CurrentTarget = 0;
  dfuse::GUID DFU_GUID{};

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
  void LockControls();
  void UnlockControls();

  // Devices: the list, selection and identity, the sector window.
  device::TDFUDeviceList GetDFUDeviceList();
  void Refresh();
  void SelectDevice();
  dfuse::HANDLE OpenDFUDevice();
  dfuse::DWORD CreateMappingFromDevice(dfuse::PMAPPING* devMapping, dfuse::DWORD* NbAlternates);
  void deviceMapDblClick();
  void OnUSBDFUArrival() { Refresh(); }
  void OnUSBDFURemoval() { Refresh(); }
  // Whether the selected device's memory map was read; operations refuse to
  // run on a map that was never read.
  bool m_MappingRead = false;

 protected:
  bool event(QEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  void BuildControls();
  void FormCreate();
  void FormDestroy();
  void SetUpCodec();
  void OperationCtlTimer();
  void BrowseFirmware();
  const device::TDFUDeviceInfo* SelectedDevice() const;

  Services services_;
  std::vector<std::uint8_t> initial_mapping_;  // the one-record block before any device is mapped
  std::unique_ptr<codec::TCryptographicLibrary> crypt_;
  std::unique_ptr<codec::TCodec> codec_;
};

}  // namespace oskadi::app
