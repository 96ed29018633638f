#include "frmmain.h"

#include <QCheckBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QLayout>
#include <QListWidget>
#include <QMenuBar>
#include <QMimeData>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QStringList>
#include <QUrl>
#include <filesystem>
#include <functional>
#include <new>

#include "commondialog.h"
#include "errorbox.h"
#include "objexport.h"
#include "windows1252.h"

namespace vellumar {

namespace {

const QColor kPanel(0, 0, 0);
const QColor kCaption(128, 128, 255);
const QColor kListBack(0, 0, 128);
const QColor kListText(255, 255, 255);
const QColor kButton(192, 192, 192);

template <typename Widget>
Widget* Place(Widget* widget, const char* name, int left, int top, int width, int height) {
  widget->setObjectName(QLatin1String(name));
  widget->setGeometry(left, top, width, height);
  return widget;
}

void Paint(QWidget* widget, QPalette::ColorRole role, const QColor& colour) {
  QPalette palette = widget->palette();
  palette.setColor(role, colour);
  widget->setPalette(palette);
}

// Captions on the panel: the caption colour on the panel's black. A check box fills itself with
// its button colour, a label with its window colour, so each is painted by its own roles.
void PaintCaption(QWidget* widget) {
  widget->setAutoFillBackground(true);
  Paint(widget, widget->backgroundRole(), kPanel);
  Paint(widget, QPalette::WindowText, kCaption);
}

// The pixel layout was drawn for a small dialog font. Where the default font is larger, the panel
// takes it at the largest size at which the longest caption still fits its box.
void FitFont(QWidget* panel, const QWidget* longest) {
  QFont font = panel->font();
  while (longest->sizeHint().width() > longest->width() && font.pointSizeF() > 6) {
    font.setPointSizeF(font.pointSizeF() - 0.5);
    panel->setFont(font);
  }
}

// A failed command must not take the window with it. Nothing is left half-done: a load replaces
// the loaded tag only when it has succeeded, and an export writes its file whole or not at all.
void RunCommand(QWidget* window, const std::function<void()>& command) {
  try {
    command();
  } catch (const TagError& error) {
    ShowErrorBox(window, error);
  } catch (const std::bad_alloc&) {
    ShowErrorBox(window, TagError(kErrOutOfMemory, "Out of memory"));
  }
}

std::filesystem::path LocalPath(const QString& name) {
  return std::filesystem::path(QFile::encodeName(name).toStdString());
}

// Takes the drag as a copy of its first local file, whose path it returns, or refuses it. Only a
// copy: a file manager that saw its move accepted would delete the user's tag.
QString TakeDrag(QDropEvent& event) {
  if (event.possibleActions() & Qt::CopyAction) {
    for (const QUrl& url : event.mimeData()->urls()) {
      if (!url.isLocalFile()) continue;
      event.setDropAction(Qt::CopyAction);
      event.accept();
      return url.toLocalFile();
    }
  }
  event.ignore();
  return {};
}

}  // namespace

frmMain::frmMain() {
  setObjectName(QStringLiteral("frmMain"));
  setWindowTitle(QStringLiteral("Vellumar"));
  QIcon icon;
  for (const int size : {16, 32, 48, 64})
    icon.addFile(QStringLiteral(":/vellumar/icon-%1.png").arg(size), QSize(size, size));
  setWindowIcon(icon);
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);

  QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
  file->setObjectName(QStringLiteral("mnuFile"));
  QAction* open = file->addAction(QStringLiteral("&Open..."));
  open->setObjectName(QStringLiteral("mnuFileOpen"));
  QAction* exit = file->addAction(QStringLiteral("E&xit"));
  exit->setObjectName(QStringLiteral("mnuFileExit"));
  connect(open, &QAction::triggered, this, &frmMain::OpenTag);
  connect(exit, &QAction::triggered, this, &QWidget::close);

  // The client area is smaller than the picture and the panel, which it cuts off.
  auto* client = new QWidget;
  client->setFixedSize(239, 377);
  setCentralWidget(client);
  // The window keeps the size of its menu bar over the client area; the user cannot change it.
  layout()->setSizeConstraint(QLayout::SetFixedSize);

  auto* image = Place(new QLabel(client), "Image1", 0, 0, 240, 380);
  image->setPixmap(QPixmap(QStringLiteral(":/vellumar/background.png")));
  image->setAlignment(Qt::AlignLeft | Qt::AlignTop);

  auto* frame = Place(new QFrame(client), "Frame1", 0, 160, 241, 193);
  frame->setFrameShape(QFrame::NoFrame);
  frame->setAutoFillBackground(true);
  Paint(frame, QPalette::Window, kPanel);

  auto* label = Place(new QLabel(QStringLiteral("Material List"), frame), "Label1", 8, 0, 105, 17);
  PaintCaption(label);

  list_ = Place(new QListWidget(frame), "List1", 8, 16, 225, 108);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setTextElideMode(Qt::ElideNone);  // a long name is cut off at the edge, not shortened
  Paint(list_, QPalette::Base, kListBack);
  Paint(list_, QPalette::Text, kListText);

  auto* convert =
      Place(new QPushButton(QStringLiteral("Convert!"), frame), "Command1", 8, 128, 73, 17);
  Paint(convert, QPalette::Button, kButton);
  connect(convert, &QPushButton::clicked, this, &frmMain::ExportObj);

  progress_ = Place(new QProgressBar(frame), "ProgressBar1", 88, 128, 145, 17);
  progress_->setRange(0, 100);
  progress_->setValue(0);
  progress_->setTextVisible(false);

  texcoords_ = Place(new QCheckBox(QStringLiteral("Export Texture Coords"), frame), "Check2", 8,
                     152, 145, 17);
  normals_ =
      Place(new QCheckBox(QStringLiteral("Export Normals"), frame), "Check1", 8, 168, 129, 17);
  for (QCheckBox* option : {texcoords_, normals_}) {
    option->setChecked(true);
    PaintCaption(option);
  }
  FitFont(frame, texcoords_);

  setTabOrder(texcoords_, normals_);
  setTabOrder(normals_, list_);
  setTabOrder(list_, convert);
  texcoords_->setFocus();

  dialog_ = new dlgCommonDialog(this);
  setAcceptDrops(true);
}

void frmMain::OpenAtStart(const QStringList& arguments) {
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    if (arguments[i].startsWith(QLatin1Char('-'))) continue;
    // Absolute, as the dialog would give it, so that the dialog opens in its folder next time.
    LoadTag(QFileInfo(arguments[i]).absoluteFilePath());
    return;
  }
}

void frmMain::dragEnterEvent(QDragEnterEvent* event) {
  TakeDrag(*event);
}

void frmMain::dragMoveEvent(QDragMoveEvent* event) {
  TakeDrag(*event);
}

void frmMain::dropEvent(QDropEvent* event) {
  const QString tag = TakeDrag(*event);
  if (tag.isEmpty()) return;
  // Loaded once the drop has returned: an error box shown inside it would keep the file manager
  // waiting for the drop's end until the user closed the box.
  QMetaObject::invokeMethod(
      this, [this, tag] { LoadTag(tag); }, Qt::QueuedConnection);
}

void frmMain::OpenTag() {
  RunCommand(this, [this] {
    // Emptied before the dialog opens, so that a cancel leaves it empty too.
    list_->clear();
    dialog_->DialogTitle = QStringLiteral("Open BSP Tag");
    dialog_->CancelError = false;
    dialog_->Filter =
        QStringLiteral("Structure BSP Tags (*.scenario_structure_bsp)|*.scenario_structure_bsp");
    dialog_->ShowOpen();
    if (!dialog_->FileName.isEmpty()) LoadTag(dialog_->FileName);
  });
}

void frmMain::LoadTag(const QString& path) {
  RunCommand(this, [this, &path] {
    list_->clear();
    dialog_->FileName = path;
    bsp_ = LoadBspFile(LocalPath(path));
    QStringList names;
    names.reserve(qsizetype(bsp_->MaterialName.size()));
    for (const std::string& name : bsp_->MaterialName) names << FromWindows1252(name);
    list_->addItems(names);
  });
}

void frmMain::ExportObj() {
  if (!bsp_) return;
  RunCommand(this, [this] {
    progress_->setMaximum(bsp_->SectionCount);
    const ObjOptions options{.Normals = normals_->isChecked(),
                             .TexCoords = texcoords_->isChecked()};
    // setValue repaints at once whenever the bar visibly moves, while the event loop, and with it
    // any other input, waits for the command to end.
    const ObjText text =
        BuildObjText(*bsp_, options, [this](int32_t section) { progress_->setValue(section + 1); });

    dialog_->DialogTitle = QStringLiteral("Save Mesh");
    dialog_->CancelError = false;
    dialog_->Filter = QStringLiteral("Wavefront Object (*.obj*)|*.obj*");
    dialog_->ShowSave();
    if (dialog_->FileName.isEmpty()) return;

    WriteObjFile(ObjFileName(LocalPath(dialog_->FileName)), text);
  });
}

}  // namespace vellumar
