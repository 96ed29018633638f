// vellumar: the window. It reads no arguments and keeps nothing between runs.
#include <QApplication>

#include "frmmain.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QGuiApplication::setDesktopFileName(QStringLiteral("vellumar"));
  vellumar::frmMain window;
  window.show();
  return app.exec();
}
