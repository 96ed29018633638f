// vellumar: the window, with the tag named on the command line loaded. It keeps nothing between
// runs.
#include <QApplication>

#include "frmmain.h"
#include "platform.h"

int main(int argc, char** argv) {
  // A save runs on the window's thread, so a request to end that comes mid-save (a logout, a
  // kill) is met by the signal handler, which removes the temporaries first.
  vellumar::CleanUpOnSignals();
  QApplication app(argc, argv);
  QGuiApplication::setDesktopFileName(QStringLiteral("vellumar"));
  vellumar::frmMain window(vellumar::TagArgument(QCoreApplication::arguments()));
  window.show();
  return app.exec();
}
