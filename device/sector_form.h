#pragma once
#include <QDialog>
#include <QString>
#include <cstdint>

#include "dfuse/types.h"

class QTableWidget;

namespace oskadi::device {

// "16 KB" for whole multiples of 1024, "1000 B" otherwise; no larger unit.
QString Humanize(std::uint32_t b);
bool Get_a_Bit(std::uint8_t aValue, std::uint8_t Bit);

// The modal "Mapping" window: the sectors of one target, read-only.
class TSectorForm : public QDialog {
  Q_OBJECT
 public:
  explicit TSectorForm(QWidget* parent = nullptr);
  // Keeps its own copy of the record and of its sectors, so a refresh of the
  // device list cannot change an open window.
  void SetSectorMapping(const dfuse::TMapping& m);
  QTableWidget* sectorMap() const { return sectorMap_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void FormShow();

  QTableWidget* sectorMap_;
  dfuse::TMapping mapping_{};
  std::vector<dfuse::TMappingsector> sectors_;
  bool filled_ = false;
};

}  // namespace oskadi::device
