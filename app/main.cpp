// Oskadi Flash: the window program.
#include <QScreen>
#include <cstdio>

#include "app/application.h"
#include "app/dialogs.h"
#include "app/flash_form.h"
#include "device/usb_enumerator.h"
#include "dfuse/library.h"
#include "dfuse/usb/device.h"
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

  std::string usb_error;
  auto usb = oskadi::dfuse::usb::UsbContext::Create(&usb_error);
  if (!usb) std::fprintf(stderr, "oskadi-flash: USB unavailable: %s\n", usb_error.c_str());
  oskadi::dfuse::TDfuseLibrary dfu;
  oskadi::device::TUsbEnumerator enumerator(usb);

  oskadi::app::TFlashForm::Services services;
  services.dfu = &dfu;
  services.enumerator = &enumerator;
  services.dialogs = &dialogs;
  services.usb = usb;
  oskadi::app::TFlashForm FlashForm(services);
  // Centred on the screen.
  if (const QScreen* screen = app.primaryScreen()) {
    const QRect area = screen->availableGeometry();
    FlashForm.move(area.center() - QPoint(FlashForm.width() / 2, FlashForm.height() / 2));
  }
  FlashForm.show();
  return app.exec();
}
