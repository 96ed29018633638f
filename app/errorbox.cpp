#include "errorbox.h"

#include <utility>

#include "steps.h"

namespace vellumar {

namespace {

ErrorBoxRunner& Runner() {
  static ErrorBoxRunner runner;
  return runner;
}

}  // namespace

void SetErrorBoxRunner(ErrorBoxRunner runner) {
  Runner() = std::move(runner);
}

void ShowErrorBox(QWidget* parent, const TagError& error) {
  // Descriptions name paths, which are UTF-8; material names in them are already plain ASCII.
  QMessageBox box(QMessageBox::Critical, QStringLiteral("Vellumar"),
                  QString::fromUtf8(ErrorBoxText(error)), QMessageBox::Ok, parent);
  if (Runner()) {
    Runner()(box);
  } else {
    box.exec();
  }
}

}  // namespace vellumar
