#include "frmmain.h"

#include <QApplication>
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
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QStringList>
#include <QUrl>
#include <filesystem>

#include "commondialog.h"
#include "errorbox.h"
#include "objexport.h"
#include "steps.h"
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

// Where the keyboard is, from the start and on every control that takes the focus: a dotted
// rectangle as plain as the dotted rectangles of Windows. On a dark control it runs white along
// the control's edge; a light face is a button's, whose edge is shaded, so there it runs black
// inside the face. The style's own mark shows only once a key has been pressed, and then as a
// faint line on the black panel.
class FocusMark : public QWidget {
 public:
  explicit FocusMark(QWidget* panel) : QWidget(panel) {
    setObjectName(QStringLiteral("FocusMark"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    hide();
    connect(qApp, &QApplication::focusChanged, this,
            [this](QWidget*, QWidget* now) { Follow(now); });
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setPen(QPen(colour_, 1, Qt::DotLine));
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
  }

 private:
  void Follow(QWidget* focus) {
    if (!focus || focus->parentWidget() != parentWidget()) {
      hide();
      return;
    }
    const bool light = focus->palette().color(focus->backgroundRole()).lightness() > 127;
    colour_ = light ? Qt::black : Qt::white;
    const int inset = light ? kFaceInset : 0;
    setGeometry(focus->geometry().adjusted(inset, inset, -inset, -inset));
    raise();
    show();
    update();
  }

  static constexpr int kFaceInset = 3;
  QColor colour_;
};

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
  // Enter presses it while it has the focus, as Space does; outside a dialog it is no default
  // button, so Enter elsewhere still does nothing.
  convert->setAutoDefault(true);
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
  new FocusMark(frame);

  dialog_ = new dlgCommonDialog(this);

  hooks_ = {
      .ClearList = [this] { list_->clear(); },
      .ListNames =
          [this](const std::vector<std::string>& names) {
            QStringList items;
            items.reserve(qsizetype(names.size()));
            for (const std::string& name : names) items << FromWindows1252(name);
            list_->addItems(items);
          },
      .AskOpen = [this](const FileQuestion& question) { return Ask(question, false); },
      .AskSave = [this](const FileQuestion& question) { return Ask(question, true); },
      .DialogFile = [this] { return LocalPath(dialog_->FileName); },
      .SetDialogFile =
          [this](const std::filesystem::path& file) {
            dialog_->FileName = QFile::decodeName(file.native().c_str());
          },
      .Options =
          [this] {
            return ObjOptions{.Normals = normals_->isChecked(),
                              .TexCoords = texcoords_->isChecked()};
          },
      .SetProgressMaximum = [this](int32_t maximum) { progress_->setMaximum(maximum); },
      // setValue repaints at once whenever the bar visibly moves, while the event loop, and with
      // it any other input, waits for the command to end.
      .SetProgress = [this](int32_t value) { progress_->setValue(value); },
      .ShowError = [this](const TagError& error) { ShowErrorBox(this, error); },
  };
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
  vellumar::OpenTag(bsp_, hooks_);
}

void frmMain::LoadTag(const QString& path) {
  vellumar::LoadTag(LocalPath(path), bsp_, hooks_);
}

void frmMain::ExportObj() {
  vellumar::ExportObj(bsp_, hooks_);
}

std::filesystem::path frmMain::Ask(const FileQuestion& question, bool save) {
  dialog_->DialogTitle = QString::fromUtf8(question.Title);
  dialog_->CancelError = false;
  dialog_->Filter = QString::fromUtf8(question.Filter);
  if (save)
    dialog_->ShowSave();
  else
    dialog_->ShowOpen();
  return LocalPath(dialog_->FileName);
}

}  // namespace vellumar
