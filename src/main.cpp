#include <QApplication>
#include <QIcon>

#include "resource_path.h"
#include "updater.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  // Lets Wayland desktops match the window to its menu entry.
  QGuiApplication::setDesktopFileName(QStringLiteral("org.openvorn.Updater"));
  const QIcon icon(ovu::resource_path(QStringLiteral("assets/favicon.ico")));
  app.setWindowIcon(icon);

  ovu::Updater window({ovu::system_serial(), ovu::system_drive_platform(), ovu::system_clock(),
                       ovu::system_dialogs()});
  window.setWindowIcon(icon);
  window.setWindowTitle(QStringLiteral("OpenVORN Filter Wheel Firmware Update"));
  window.show();
  return app.exec();
}
