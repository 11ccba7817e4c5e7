// The device list, selection and identity, and the sector map window.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTableWidget>
#include <exception>

#include "app/dialogs.h"
#include "app/flash_form.h"
#include "device/sector_form.h"
#include "dfuse/error_text.h"
#include "dfuse/permission_hint.h"
#include "dfuse/result_codes.h"

namespace oskadi::app {

using namespace dfuse;

namespace {

QString Hex4(unsigned v) { return QStringLiteral("%1").arg(v, 4, 16, QLatin1Char('0')).toUpper(); }

QString ResultLine(const char* func, DWORD code) {
  return QString::fromStdString(HandleSTDFUErrCode(func, code));
}

}  // namespace

device::TDFUDeviceList TFlashForm::GetDFUDeviceList() {
  device::TDFUDeviceList list;
  if (!services_.enumerator) return list;
  for (const auto& found : services_.enumerator->EnumerateDfuInterfaces()) {
    list.emplace_back();  // the entry stays whatever happens, so indices match
    if (!found.path) continue;
    auto& entry = list.back();
    entry.SymLink = *found.path;
    std::string upper = entry.SymLink;
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    Log(QStringLiteral("Found device: \r\n") + QString::fromStdString(upper));
    entry.Handle = device::kInvalidHandle;
    if (found.description) entry.DevName = *found.description;
  }
  return list;
}

void TFlashForm::Refresh() {
  DeviceList = GetDFUDeviceList();
  comboDevices->blockSignals(true);  // clearing is no choice of the user's
  comboDevices->clear();
  vId->clear();
  pId->clear();
  ver->clear();
  for (QCheckBox* box : {chkCanUpload, chkCanDownload, chkCanDetach, chkManifestation, chkAceleratedUpload})
    box->setChecked(false);
  deviceMap->setRowCount(0);
  for (std::size_t i = 0; i < DeviceList.size(); ++i)
    comboDevices->addItem(QStringLiteral("%1").arg(static_cast<int>(i), 2) + QStringLiteral(":") +
                          QString::fromStdString(DeviceList[i].DevName));
  comboDevices->setCurrentIndex(-1);
  comboDevices->blockSignals(false);
  if (DeviceList.size() == 1) {
    comboDevices->blockSignals(true);
    comboDevices->setCurrentIndex(0);
    comboDevices->blockSignals(false);
    SelectDevice();
  }
}

const device::TDFUDeviceInfo* TFlashForm::SelectedDevice() const {
  const int i = comboDevices->currentIndex();
  if (i < 0 || static_cast<std::size_t>(i) >= DeviceList.size()) return nullptr;
  return &DeviceList[static_cast<std::size_t>(i)];
}

HANDLE TFlashForm::OpenDFUDevice() {
  const auto* selected = SelectedDevice();
  if (!selected) {
    Log(QStringLiteral("No device selected"));
    return 0;
  }
  HANDLE handle = 0;
  const DWORD rc = services_.dfu->STDFU_Open(selected->SymLink.c_str(), &handle);
  Log(ResultLine("STDFU_Open", rc));
  // The system, not the device, refused: say what to do about it.
  if (rc != STDFU_NOERROR)
    if (const std::string hint = PermissionHintFor(services_.dfu->LastErrorText()); !hint.empty())
      Log(QString::fromStdString(hint));
  return rc == STDFU_NOERROR ? handle : 0;
}

DWORD TFlashForm::CreateMappingFromDevice(PMAPPING* devMapping, DWORD* NbAlternates) {
  const auto* selected = SelectedDevice();
  const DWORD rc = services_.dfu->STDFUPRT_CreateMappingFromDevice(selected ? selected->SymLink.c_str() : "",
                                                                   devMapping, NbAlternates);
  Log(ResultLine("[I]STDFUPRT_CreateMappingFromDevice", rc));
  Log(QStringLiteral("NbAlternates: %1").arg(*NbAlternates));
  return rc;
}

void TFlashForm::SelectDevice() {
  HANDLE handle = OpenDFUDevice();
  if (handle == 0) return;
  // The handle serves the two descriptor reads only; keeping it would leak one per selection.
  struct Closer {
    IDfuseLibrary* dfu;
    HANDLE& h;
    ~Closer() { dfu->STDFU_Close(&h); }
  } closer{services_.dfu, handle};

  DeviceMappingList.clear();
  deviceMap->setRowCount(0);
  if (services_.dfu->STDFU_GetDeviceDescriptor(&handle, &Ops.DeviceDesc) != STDFU_NOERROR) return;
  vId->setText(Hex4(Ops.DeviceDesc.idVendor));
  pId->setText(Hex4(Ops.DeviceDesc.idProduct));
  ver->setText(Hex4(Ops.DeviceDesc.bcdDevice));

  // From here the map in Ops belongs to this device, or to none: never to the
  // device selected before.
  Ops.m_MappingRead = false;
  PMAPPING mapping = nullptr;
  DWORD count = 0;
  const DWORD mapped = CreateMappingFromDevice(&mapping, &count);
  Ops.m_pMapping = mapped == STDFU_NOERROR ? mapping : nullptr;
  Ops.m_NbAlternates = mapped == STDFU_NOERROR ? count : 0;
  if (mapped != STDFU_NOERROR) return;
  Ops.m_MappingRead = Ops.m_pMapping != nullptr && Ops.m_NbAlternates > 0;
  const PMAPPING m_pMapping = Ops.m_pMapping;
  const DWORD m_NbAlternates = Ops.m_NbAlternates;

  try {
    DWORD interface_number = 0, alternates = 0;
    DFU_FUNCTIONAL_DESCRIPTOR dfu_desc{};
    const DWORD rc = services_.dfu->STDFU_GetDFUDescriptor(&handle, &interface_number, &alternates, &dfu_desc);
    Log(ResultLine("[I]STDFU_GetDFUDescriptor", rc));
    if (rc == STDFU_NOERROR) {
      chkCanUpload->setChecked(dfu_desc.bmAttributes & ATTR_UPLOAD_CAPABLE);
      chkCanDownload->setChecked(dfu_desc.bmAttributes & ATTR_DNLOAD_CAPABLE);
      chkCanDetach->setChecked(dfu_desc.bmAttributes & ATTR_WILL_DETACH);
      chkManifestation->setChecked(dfu_desc.bmAttributes & ATTR_MANIFESTATION_TOLERANT);
      chkAceleratedUpload->setChecked(dfu_desc.bmAttributes & ATTR_ST_CAN_ACCELERATE);
    }
    DeviceMappingList.resize(m_NbAlternates);
    for (DWORD i = 0; i < m_NbAlternates; ++i) {
      const TMapping& m = m_pMapping[i];
      DeviceMappingList[i] = m;
      const int row = deviceMap->rowCount();
      deviceMap->insertRow(row);
      deviceMap->setItem(row, 0, new QTableWidgetItem(QString::number(m.nAlternate)));
      deviceMap->setItem(row, 1, new QTableWidgetItem(QString::fromLatin1(m.Name, static_cast<int>(qstrnlen(m.Name, MAX_PATH)))));
      auto* sectors = new QTableWidgetItem(QString::number(m.NbSectors));
      sectors->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
      deviceMap->setItem(row, 2, sectors);
    }
  } catch (const std::exception& e) {
    Log(QString::fromStdString(e.what()));
  }
}

void TFlashForm::deviceMapDblClick() {
  if (!SelectedDevice()) return;
  if (DeviceMappingList.empty()) return;
  const auto rows = deviceMap->selectionModel()->selectedRows();
  if (rows.isEmpty()) return;
  const auto row = static_cast<std::size_t>(rows.first().row());
  if (row >= DeviceMappingList.size()) return;
  device::TSectorForm form;
  form.SetSectorMapping(DeviceMappingList[row]);
  services_.dialogs->ShowModal(&form);
}

}  // namespace oskadi::app
