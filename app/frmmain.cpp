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
#include <algorithm>
#include <filesystem>
#include <iterator>
#include <utility>
#include <vector>

#include "commondialog.h"
#include "errorbox.h"
#include "layout.h"
#include "steps.h"
#include "windows1252.h"

namespace vellumar {

namespace {

QString Text(std::string_view text) {
  return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

template <typename Widget>
Widget* Place(Widget* widget, const layout::Control& control) {
  widget->setObjectName(Text(control.Name));
  const layout::Box& box = control.Place;
  widget->setGeometry(box.Left, box.Top, box.Width, box.Height);
  return widget;
}

void Paint(QWidget* widget, QPalette::ColorRole role, const layout::Rgb& colour) {
  QPalette palette = widget->palette();
  palette.setColor(role, QColor(colour.Red, colour.Green, colour.Blue));
  widget->setPalette(palette);
}

// Captions on the panel, in their colours. A check box fills itself with its button colour, a
// label with its window colour, so each is painted by its own roles.
void PaintCaption(QWidget* widget, const layout::Control& control) {
  widget->setAutoFillBackground(true);
  Paint(widget, widget->backgroundRole(), *control.Back);
  Paint(widget, QPalette::WindowText, *control.Text);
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

// The controls that take the focus, chained in their tab order; the first has the focus at start.
void ChainTabOrder(QWidget* window) {
  std::vector<const layout::Control*> order;
  std::ranges::copy_if(layout::kControls, std::back_inserter(order),
                       [](const layout::Control* control) { return layout::TakesFocus(*control); });
  std::ranges::sort(order, {}, &layout::Control::TabIndex);
  const auto widget = [window](const layout::Control* control) {
    return window->findChild<QWidget*>(Text(control->Name));
  };
  for (size_t i = 1; i < order.size(); ++i)
    QWidget::setTabOrder(widget(order[i - 1]), widget(order[i]));
  widget(order.front())->setFocus();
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

frmMain::frmMain(const QString& tag) {
  setObjectName(Text(layout::kWindow));
  setWindowTitle(Text(layout::kTitle));
  QIcon icon;
  for (const int size : {16, 24, 32, 48, 64, 256})
    icon.addFile(QStringLiteral(":/vellumar/icon-%1.png").arg(size), QSize(size, size));
  setWindowIcon(icon);
  setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);

  CreateMenu();
  CreateControls();
  dialog_ = new dlgCommonDialog(this);
  hooks_ = MakeHooks();
  setAcceptDrops(true);
  if (!tag.isEmpty())
    QMetaObject::invokeMethod(
        this, [this, tag] { LoadTag(tag); }, Qt::QueuedConnection);
}

void frmMain::CreateMenu() {
  const auto caption = [](const layout::MenuEntry& entry) {
    return QString::fromStdString(layout::MarkedCaption(entry));
  };
  QMenu* file = menuBar()->addMenu(caption(layout::kMnuFile));
  file->setObjectName(Text(layout::kMnuFile.Name));
  QAction* open = file->addAction(caption(layout::kMnuFileOpen));
  open->setObjectName(Text(layout::kMnuFileOpen.Name));
  QAction* exit = file->addAction(caption(layout::kMnuFileExit));
  exit->setObjectName(Text(layout::kMnuFileExit.Name));
  connect(open, &QAction::triggered, this, &frmMain::OpenTag);
  connect(exit, &QAction::triggered, this, &QWidget::close);
}

void frmMain::CreateControls() {
  auto* client = new QWidget;
  client->setFixedSize(layout::kClientWidth, layout::kClientHeight);
  setCentralWidget(client);
  // The window keeps the size of its menu bar over the client area; the user cannot change it.
  this->layout()->setSizeConstraint(QLayout::SetFixedSize);

  auto* image = Place(new QLabel(client), layout::kImage1);
  image->setPixmap(QPixmap(QStringLiteral(":/vellumar/background.png")));
  image->setAlignment(Qt::AlignLeft | Qt::AlignTop);

  auto* frame = Place(new QFrame(client), layout::kFrame1);
  frame->setFrameShape(QFrame::NoFrame);
  frame->setAutoFillBackground(true);
  Paint(frame, QPalette::Window, *layout::kFrame1.Back);

  auto* label = Place(new QLabel(Text(layout::kLabel1.Caption), frame), layout::kLabel1);
  PaintCaption(label, layout::kLabel1);

  list_ = Place(new QListWidget(frame), layout::kList1);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setTextElideMode(Qt::ElideNone);  // a long name is cut off at the edge, not shortened
  Paint(list_, QPalette::Base, *layout::kList1.Back);
  Paint(list_, QPalette::Text, *layout::kList1.Text);

  auto* convert = Place(new QPushButton(Text(layout::kCommand1.Caption), frame), layout::kCommand1);
  Paint(convert, QPalette::Button, *layout::kCommand1.Back);
  // Enter presses it while it has the focus, as Space does; outside a dialog it is no default
  // button, so Enter elsewhere still does nothing.
  convert->setAutoDefault(true);
  connect(convert, &QPushButton::clicked, this, &frmMain::ExportObj);

  progress_ = Place(new QProgressBar(frame), layout::kProgressBar1);
  progress_->setRange(0, 100);
  progress_->setValue(0);
  progress_->setTextVisible(false);

  texcoords_ = Place(new QCheckBox(Text(layout::kCheck2.Caption), frame), layout::kCheck2);
  normals_ = Place(new QCheckBox(Text(layout::kCheck1.Caption), frame), layout::kCheck1);
  for (const auto& [option, control] :
       {std::pair{texcoords_, &layout::kCheck2}, std::pair{normals_, &layout::kCheck1}}) {
    option->setChecked(true);
    PaintCaption(option, *control);
  }
  FitFont(frame, texcoords_);

  ChainTabOrder(this);
  new FocusMark(frame);
}

WindowHooks frmMain::MakeHooks() {
  return {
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
      .SaveType = [this] { return dialog_->FilterIndex; },
      .Options =
          [this] {
            return ExportOptions{.Normals = normals_->isChecked(),
                                 .TexCoords = texcoords_->isChecked()};
          },
      .SetProgressMaximum = [this](int32_t maximum) { progress_->setMaximum(maximum); },
      // setValue repaints at once whenever the bar visibly moves, while the event loop, and with
      // it any other input, waits for the command to end.
      .SetProgress = [this](int32_t value) { progress_->setValue(value); },
      .ShowError = [this](const TagError& error) { ShowErrorBox(this, error); },
  };
}

QString TagArgument(const QStringList& arguments) {
  for (qsizetype i = 1; i < arguments.size(); ++i) {
    // Absolute, so that the dialog opens in its folder next time.
    if (!arguments[i].startsWith(QLatin1Char('-')))
      return QFileInfo(arguments[i]).absoluteFilePath();
  }
  return {};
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
  dialog_->Filter = QString::fromStdString(question.Filter);
  if (save)
    dialog_->ShowSave();
  else
    dialog_->ShowOpen();
  return LocalPath(dialog_->FileName);
}

}  // namespace vellumar
