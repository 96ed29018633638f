// The program's one window: a background picture over a black panel with the material list, the
// Convert! button, a progress bar and the two export options, and a File menu.
#pragma once

#include <QMainWindow>
#include <QStringList>
#include <filesystem>
#include <optional>

#include "bsp.h"
#include "steps.h"

class QCheckBox;
class QDragEnterEvent;
class QDragMoveEvent;
class QDropEvent;
class QListWidget;
class QProgressBar;

namespace vellumar {

class dlgCommonDialog;

// The tag named on the command line: the first of the program's arguments (Qt's own already taken
// out) that is not an option, made absolute, as the file dialog would give it; empty for none.
QString TagArgument(const QStringList& arguments);

class frmMain : public QMainWindow {
  Q_OBJECT

 public:
  // Loads tag, unless it is empty, as File > Open... would, once the event loop runs: after
  // show(), so that an error box about it stands over the window.
  explicit frmMain(const QString& tag = {});

 protected:
  // A dropped local file is opened; anything else is refused.
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private slots:
  // File > Open...: asks for a tag and lists its materials.
  void OpenTag();
  // Convert!: builds the OBJ text of the loaded tag, then asks where to write it.
  void ExportObj();

 private:
  // The construction's stages, in this order: the controls need the menu bar above them, and the
  // hooks the controls.
  void CreateMenu();
  void CreateControls();
  WindowHooks MakeHooks();

  // Lists the materials of the tag at path, or shows why it cannot; once loaded, the file dialog
  // keeps the path to open on next time.
  void LoadTag(const QString& path);
  // Puts the question to the shared file dialog and returns the chosen file, empty for a cancel.
  std::filesystem::path Ask(const FileQuestion& question, bool save);

  QListWidget* list_;
  QCheckBox* normals_;
  QCheckBox* texcoords_;
  QProgressBar* progress_;
  dlgCommonDialog* dialog_;
  std::optional<LoadedBsp> bsp_;  // empty until a load succeeds
  WindowHooks hooks_;             // the controls as File > Open... and Convert! use them
};

}  // namespace vellumar
