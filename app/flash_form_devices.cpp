// The device list, selection and identity, and the sector map window.
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QScreen>
#include <QTableWidget>
#include <algorithm>
#include <exception>

#include "app/dialogs.h"
#include "app/flash_form.h"

#include "dfuse/address_range.h"
#include "device/sector_form.h"
#include "dfuse/result_codes.h"
#include "ops/device_selection.h"

namespace oskadi::app {

using namespace dfuse;

namespace {

QString Hex4(unsigned v) { return QString::fromStdString(dfuse::Hex4(static_cast<std::uint16_t>(v))); }

}  // namespace

// From the records the watcher keeps: no device is asked anything here.
device::TDFUDeviceList TFlashForm::GetDFUDeviceList() {
  device::TDFUDeviceList list;
  if (!services_.enumerator) return list;
  for (const auto& record : services_.enumerator->EnumerateDfuInterfaces()) {
    list.emplace_back();  // the entry stays whatever happens, so indices match
    if (!record) continue;
    auto& entry = list.back();
    entry.Record = record;
    entry.SymLink = record->path;
    std::string upper = entry.SymLink;
    for (char& c : upper)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    Log(QStringLiteral("Found device: \r\n") + QString::fromStdString(upper));
    entry.Handle = device::kInvalidHandle;
    // Two boards of one kind differ only by their serial numbers.
    entry.DevName = record->serial.empty() ? record->product : record->product + " (" + record->serial + ")";
  }
  return list;
}

void TFlashForm::Refresh() {
  DeviceList = GetDFUDeviceList();
  comboDevices->clear();  // selects on the user's choice only (activated), so no signal to hold back
  vId->clear();
  pId->clear();
  ver->clear();
  for (QCheckBox* box : {chkCanUpload, chkCanDownload, chkCanDetach, chkManifestation, chkAceleratedUpload})
    box->setChecked(false);
  deviceMap->setRowCount(0);
  for (std::size_t i = 0; i < DeviceList.size(); ++i) {
    const QString name = QStringLiteral("%1").arg(static_cast<int>(i), 2) + QStringLiteral(":") +
                         QString::fromStdString(DeviceList[i].DevName);
    comboDevices->addItem(name);
    // The whole name and where the board is plugged, for two boards of one kind.
    comboDevices->setItemData(comboDevices->count() - 1,
                              name + QStringLiteral("\n") + QString::fromStdString(DeviceList[i].SymLink),
                              Qt::ToolTipRole);
  }
  comboDevices->setCurrentIndex(-1);
  if (DeviceList.size() == 1) {
    comboDevices->setCurrentIndex(0);
    SelectDevice();
  }
}

const device::TDFUDeviceInfo* TFlashForm::SelectedDevice() const {
  const int i = comboDevices->currentIndex();
  if (i < 0 || static_cast<std::size_t>(i) >= DeviceList.size()) return nullptr;
  return &DeviceList[static_cast<std::size_t>(i)];
}

void TFlashForm::SelectDevice() {
  if (Ops.Busy()) {
    // Opening a device while one is at work could reach that very device:
    // the choice is taken once the operation has ended.
    if (!selectionPending_) Log(QStringLiteral("The device chosen is selected once the running operation has ended"));
    selectionPending_ = true;
    return;
  }
  selectionPending_ = false;
  const auto* selected = SelectedDevice();
  if (!selected) {
    Log(QStringLiteral("No device selected"));
    Ops.ClearSelection();
    return;
  }
  // Open, identity, map: the steps the command-line tool takes too.
  const ops::TSelectedDevice device = ops::SelectDeviceForOperations(*services_.dfu, selected->Record, *this);
  Ops.SetSelection(device);
  // A device that could not be opened changes nothing on screen.
  if (device.reached == ops::TSelectedDevice::TStep::kOpen) return;
  DeviceMappingList = {};
  deviceMap->setRowCount(0);
  if (!device.Identified()) return;
  vId->setText(Hex4(device.DeviceDesc.idVendor));
  pId->setText(Hex4(device.DeviceDesc.idProduct));
  ver->setText(Hex4(device.DeviceDesc.bcdDevice));
  if (!device.Selected()) return;
  try {
    if (device.DfuDescriptorRead()) {
      const BYTE attributes = device.dfuDescriptor.bmAttributes;
      chkCanUpload->setChecked(attributes & ATTR_UPLOAD_CAPABLE);
      chkCanDownload->setChecked(attributes & ATTR_DNLOAD_CAPABLE);
      chkCanDetach->setChecked(attributes & ATTR_WILL_DETACH);
      chkManifestation->setChecked(attributes & ATTR_MANIFESTATION_TOLERANT);
      chkAceleratedUpload->setChecked(attributes & ATTR_ST_CAN_ACCELERATE);
    }
    DeviceMappingList = device.map;
    for (DWORD i = 0; i < DeviceMappingList.NbAlternates(); ++i) {
      const TMapping& m = DeviceMappingList[i];
      const int row = deviceMap->rowCount();
      deviceMap->insertRow(row);
      deviceMap->setItem(row, 0, new QTableWidgetItem(QString::number(m.nAlternate)));
      deviceMap->setItem(row, 1, new QTableWidgetItem(QString::fromLatin1(m.Name, static_cast<int>(qstrnlen(m.Name, MAX_PATH)))));
      auto* sectors = new QTableWidgetItem(QString::number(m.NbSectors));
      sectors->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
      deviceMap->setItem(row, 2, sectors);
    }
  } catch (const std::exception& e) {
    Log(QString::fromStdString(e.what()));  // rows already added stay
  }
}

void TFlashForm::deviceMapDblClick() {
  if (!SelectedDevice()) return;
  if (DeviceMappingList.Empty()) return;
  const auto rows = deviceMap->selectionModel()->selectedRows();
  if (rows.isEmpty()) return;
  const auto row = static_cast<std::size_t>(rows.first().row());
  if (row >= DeviceMappingList.NbAlternates()) return;
  // Owned by the main window so that it opens over it, centred, and stays above it.
  device::TSectorForm form(this);
  form.SetSectorMapping(DeviceMappingList[static_cast<DWORD>(row)]);
  QRect outer = form.frameGeometry();
  outer.moveCenter(frameGeometry().center());
  // A main window near a screen edge would push half of it out of sight.
  if (const QScreen* screen = this->screen()) {
    const QRect area = screen->availableGeometry();
    outer.moveLeft(std::max(area.left(), std::min(outer.left(), area.right() + 1 - outer.width())));
    outer.moveTop(std::max(area.top(), std::min(outer.top(), area.bottom() + 1 - outer.height())));
  }
  form.move(outer.topLeft());
  services_.dialogs->ShowModal(&form);
}

}  // namespace oskadi::app
