// vellumar: the window, with the tag named on the command line loaded. It keeps nothing between
// runs.
#include <QApplication>

#include "frmmain.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QGuiApplication::setDesktopFileName(QStringLiteral("vellumar"));
  vellumar::frmMain window(vellumar::TagArgument(QCoreApplication::arguments()));
  window.show();
  return app.exec();
}
