// The toolkit's floor for the start-up and memory figures: the window's form
// on a plain QWidget, shown, with no logic behind it.
#include <QApplication>
#include <QWidget>

#include "ui_main_ui.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QWidget window;
  Ui_Form form;
  form.setupUi(&window);
  window.show();
  return app.exec();
}
