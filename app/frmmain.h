// The program's one window: a background picture over a black panel with the material list, the
// Convert! button, a progress bar and the two export options, and a File menu.
#pragma once

#include <QMainWindow>
#include <optional>

#include "bsp.h"

class QCheckBox;
class QListWidget;
class QProgressBar;

namespace vellumar {

class dlgCommonDialog;

class frmMain : public QMainWindow {
  Q_OBJECT

 public:
  frmMain();

 private slots:
  // File > Open...: asks for a tag and lists its materials.
  void OpenTag();
  // Convert!: builds the OBJ text of the loaded tag, then asks where to write it.
  void ExportObj();

 private:
  QListWidget* list_;
  QCheckBox* normals_;
  QCheckBox* texcoords_;
  QProgressBar* progress_;
  dlgCommonDialog* dialog_;
  std::optional<LoadedBsp> bsp_;  // empty until a load succeeds
};

}  // namespace vellumar
