// The one file dialog that File > Open... and Convert! share. It keeps what was last set on it and
// the last file chosen in it from one use to the next.
#pragma once

#include <QFileDialog>
#include <QObject>
#include <QString>
#include <functional>

#include "steps.h"

namespace vellumar {

class dlgCommonDialog : public QObject {
  Q_OBJECT

 public:
  // The dialog is modal over owner, which also owns this object.
  explicit dlgCommonDialog(QWidget* owner);

  QString DialogTitle;
  // File types as "description|pattern" pairs, joined by "|"; a pattern may list several
  // globs separated by ";".
  QString Filter;
  // The file the dialog opens on and the one chosen in it; empty after a cancel.
  QString FileName;
  // The file type the dialog opens on and the one chosen in it, from 1 in Filter's order; one
  // outside Filter opens on the first.
  int FilterIndex = 1;

  // Answers the prepared dialog with the chosen path, or an empty one for a cancel. When unset, the
  // user answers; tests set it to answer without a display.
  std::function<QString(QFileDialog& dialog)> Answer;

  void ShowOpen();
  void ShowSave();

 private:
  void Show(QFileDialog::AcceptMode mode);

  QWidget* owner_;
};

}  // namespace vellumar
