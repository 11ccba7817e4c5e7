/*
 * Builds the read-only Mapping dialog: a seven-column table of one target's sectors, showing
 * number, start and end address, size and three access flags. SetSectorMapping copies the sectors
 * and must come before the first show, because rows are added only then. Later calls to it do not
 * change an already filled table.
 */
#include "device/sector_form.h"

#include <QHeaderView>
#include <QTableWidget>

namespace oskadi::device {

QString Humanize(std::uint32_t b) {
  // For example, 16384 has its low ten bits clear and shows as "16 KB", 1000 shows as "1000 B",
  // and 0 shows as "0 KB".
  if ((b & 0x3FF) == 0) return QString::number(b / 1024) + QStringLiteral(" KB");
  return QString::number(b) + QStringLiteral(" B");
}

// Bits 8 and above read as false instead of shifting past the width of the value.
bool Get_a_Bit(std::uint8_t aValue, std::uint8_t Bit) { return Bit < 8 && ((aValue >> Bit) & 1) != 0; }

TSectorForm::TSectorForm(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Mapping"));
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  setFixedSize(564, 302);
  // The main window's face; fontconfig stands in for Arial where it is absent.
  QFont f(QStringLiteral("Arial"));
  f.setPixelSize(13);
  setFont(f);
  sectorMap_ = new QTableWidget(0, 7, this);
  sectorMap_->setObjectName(QStringLiteral("sectorMap"));
  sectorMap_->setGeometry(9, 8, 545, 286);
  sectorMap_->setHorizontalHeaderLabels({"Sector Num", "Start Address", "End Address", "Size", "Readable",
                                         "Writable", "Erasable"});
  const int widths[] = {80, 100, 100, 80, 60, 60, 60};
  for (int c = 0; c < 7; ++c) sectorMap_->setColumnWidth(c, widths[c]);
  sectorMap_->horizontalHeaderItem(3)->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
  sectorMap_->verticalHeader()->hide();
  sectorMap_->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);  // report-style rows
  sectorMap_->setShowGrid(true);
  sectorMap_->setSelectionBehavior(QAbstractItemView::SelectRows);
  sectorMap_->setSelectionMode(QAbstractItemView::SingleSelection);
  sectorMap_->setEditTriggers(QAbstractItemView::NoEditTriggers);
}

void TSectorForm::SetSectorMapping(const dfuse::TMapping& m) {
  mapping_ = m;
  // A null pSectors gives an empty copy; afterwards mapping_ points into the form's own vector,
  // not into the caller's storage.
  sectors_.assign(m.pSectors, m.pSectors ? m.pSectors + m.NbSectors : m.pSectors);
  mapping_.pSectors = sectors_.data();
}

void TSectorForm::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Filling only once keeps a reopened dialog from adding every row a second time.
  if (!filled_) FormShow();
  filled_ = true;
}

void TSectorForm::FormShow() {
  const auto hex8 = [](std::uint32_t v) {
    return QStringLiteral("0x") + QStringLiteral("%1").arg(v, 8, 16, QLatin1Char('0')).toUpper();
  };
  const auto yes = [](bool b) { return b ? QStringLiteral("True") : QStringLiteral("False"); };
  for (const auto& s : sectors_) {
    const int row = sectorMap_->rowCount();
    sectorMap_->insertRow(row);
    const QString cells[] = {QString::number(s.dwSectorIndex),
                             hex8(s.dwStartAddress),
                             hex8(s.dwStartAddress + s.dwSectorSize - 1),  // wraps modulo 2^32 by design
                             Humanize(s.dwSectorSize),
                             yes(Get_a_Bit(s.bSectorType, 0)),
                             yes(Get_a_Bit(s.bSectorType, 2)),
                             yes(Get_a_Bit(s.bSectorType, 1))};
    for (int c = 0; c < 7; ++c) {
      auto* item = new QTableWidgetItem(cells[c]);
      // Only the size column is right-aligned, to match its header set in the constructor.
      if (c == 3) item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
      sectorMap_->setItem(row, c, item);
    }
  }
}

}  // namespace oskadi::device
