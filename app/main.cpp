// Oskadi Flash: the window program.
#include <QScreen>
#include <cstdio>

#include "app/application.h"
#include "app/dialogs.h"
#include "app/flash_form.h"
#include "device/usb_enumerator.h"
#include "dfuse/layer/library.h"
#include "platform/file_error.h"
#include "platform/temp_dir.h"

int main(int argc, char** argv) {
  oskadi::app::TApplication app(argc, argv);
  oskadi::app::ApplyGraphiteLook(app);
  oskadi::app::TQtDialogs dialogs;
  app.SetDialogs(&dialogs);

  try {
    oskadi::platform::RemoveStaleTempFiles();  // plain firmware a crashed run left behind
  } catch (const oskadi::platform::FileError& e) {
    std::fprintf(stderr, "oskadi-flash: %s\n", e.what());
  }

  // The layer owns the process's one libusb context and the device records;
  // the window's list and its watcher work from those.
  oskadi::dfuse::TDfuseLibrary dfu;
  const auto& devices = dfu.Devices().Registry();
  if (!devices) std::fprintf(stderr, "oskadi-flash: USB unavailable: %s\n", dfu.Devices().UsbError().c_str());
  oskadi::device::TUsbEnumerator enumerator(devices);

  oskadi::app::TFlashForm::Services services;
  services.dfu = &dfu;
  services.enumerator = &enumerator;
  services.dialogs = &dialogs;
  services.devices = devices;
  oskadi::app::TFlashForm FlashForm(services);
  // Centred on the screen.
  if (const QScreen* screen = app.primaryScreen()) {
    const QRect area = screen->availableGeometry();
    FlashForm.move(area.center() - QPoint(FlashForm.width() / 2, FlashForm.height() / 2));
  }
  FlashForm.show();
  return app.exec();
}
