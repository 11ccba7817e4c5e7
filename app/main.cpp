// Oskadi Flash: the window program.
#include <QScreen>

#include "app/application.h"
#include "app/dialogs.h"
#include "app/flash_form.h"

int main(int argc, char** argv) {
  oskadi::app::TApplication app(argc, argv);
  oskadi::app::ApplyGraphiteLook(app);
  oskadi::app::TQtDialogs dialogs;
  app.SetDialogs(&dialogs);

  oskadi::app::TFlashForm::Services services;
  services.dialogs = &dialogs;
  oskadi::app::TFlashForm FlashForm(services);
  // Centred on the screen.
  if (const QScreen* screen = app.primaryScreen()) {
    const QRect area = screen->availableGeometry();
    FlashForm.move(area.center() - QPoint(FlashForm.width() / 2, FlashForm.height() / 2));
  }
  FlashForm.show();
  return app.exec();
}
