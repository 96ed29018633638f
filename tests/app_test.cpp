// The window driven as a user drives it, with the file dialog and the error box answered by the
// test. Runs under Qt's offscreen platform.
#include <sys/resource.h>
#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QPalette>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QStorageInfo>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QWindow>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <iterator>
#include <limits>
#include <string_view>
#include <vector>

#include "bsp.h"
#include "commondialog.h"
#include "convert.h"
#include "errorbox.h"
#include "frmmain.h"
#include "layout.h"
#include "objexport.h"
#include "tagbuilder.h"
#include "windows1252.h"

namespace {

using tagbuilder::Material;
using tagbuilder::Mesh;
using tagbuilder::Tag;
namespace Layout = vellumar::layout;

QString QtText(std::string_view text) {
  return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

QColor Colour(const Layout::Rgb& colour) {
  return QColor(colour.Red, colour.Green, colour.Blue);
}

// The layout's control whose name the current row of a test bears.
const Layout::Control& RowControl() {
  const std::string_view name = QTest::currentDataTag();
  return **std::ranges::find(Layout::kControls, name, &Layout::Control::Name);
}

// What the file dialog showed on one use.
struct DialogUse {
  QString title;
  QFileDialog::AcceptMode mode;
  QString shownType;   // the file type the user sees
  QString typeFilter;  // the name filter behind it, globs in its last parentheses
  QString preset;      // the file it opened on
  bool asksBeforeReplacing;
  int listItems;  // List1's items while it was open
  int progressValue;
};

struct ShownBox {
  QString title;
  QString text;
  QMessageBox::Icon icon;
};

// One window with its controls found by name, and a script of answers for its file dialog.
struct Window {
  vellumar::frmMain frm;
  vellumar::dlgCommonDialog* dialog = frm.findChild<vellumar::dlgCommonDialog*>("dlgCommonDialog");
  QListWidget* list = frm.findChild<QListWidget*>("List1");
  QCheckBox* check1 = frm.findChild<QCheckBox*>("Check1");
  QCheckBox* check2 = frm.findChild<QCheckBox*>("Check2");
  QProgressBar* progress = frm.findChild<QProgressBar*>("ProgressBar1");
  QPushButton* command1 = frm.findChild<QPushButton*>("Command1");
  QAction* open = frm.findChild<QAction*>("mnuFileOpen");
  QAction* exit = frm.findChild<QAction*>("mnuFileExit");

  QStringList answers;  // one per use of the dialog; an empty one cancels
  int pick_type = 0;    // the file type the user picks, from 1; 0 leaves the one shown
  std::vector<DialogUse> uses;

  explicit Window(const QString& tag = {}) : frm(tag) {
    dialog->Answer = [this](QFileDialog& d) {
      const auto* type = d.findChild<QComboBox*>("fileTypeCombo");
      const auto* name = d.findChild<QLineEdit*>("fileNameEdit");
      uses.push_back({d.windowTitle(), d.acceptMode(), type ? type->currentText() : QString(),
                      d.selectedNameFilter(),
                      name && !name->text().isEmpty() ? d.selectedFiles().value(0) : QString(),
                      !d.testOption(QFileDialog::DontConfirmOverwrite), list->count(),
                      progress->value()});
      if (pick_type) d.selectNameFilter(d.nameFilters().value(pick_type - 1));
      return answers.isEmpty() ? QString() : answers.takeFirst();
    };
  }

  void Open(const QString& answer) {
    answers << answer;
    open->trigger();
  }
  void Convert(const QString& answer) {
    answers << answer;
    command1->click();
  }
  QStringList Items() const {
    QStringList items;
    for (int i = 0; i < list->count(); ++i) items << list->item(i)->text();
    return items;
  }
};

// Three sections of 2, 0 and 2 materials, with names that show the name rules and a name byte of
// the upper half of the code page.
Tag Level() {
  Tag t;
  t.sections.push_back({{Mesh("shaders\\rock wall", 4, 1), Mesh("levels\\a\\grass", 3, 7)}, {}});
  t.sections.push_back({});
  t.sections.push_back({{Mesh("metal", 5, 20), Mesh("x\\caf\xE9 \x80uro", 3, 30)}, {}});
  return t;
}
const QStringList kLevelNames = {"rock_wall", "grass", "metal", QString::fromUtf8("café_€uro")};

Tag Other() {
  Tag t;
  t.sections.push_back({{Mesh("other\\stone", 3, 2)}, {}});
  return t;
}
const QStringList kOtherNames = {"stone"};

QByteArray Bytes(const Tag& tag) {
  const std::vector<uint8_t> bytes = tagbuilder::Build(tag);
  return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
}

class Files {
 public:
  QString Path(const QString& name) const { return dir_.filePath(name); }

  QString Write(const QString& name, const QByteArray& bytes) const {
    QFile f(Path(name));
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) return {};
    return f.fileName();
  }
  QString WriteTag(const QString& name, const Tag& tag) const { return Write(name, Bytes(tag)); }
  // The files in the folder, sorted by name.
  QStringList Entries() const {
    return QDir(dir_.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
  }

 private:
  QTemporaryDir dir_;
};

QByteArray Read(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
}

// What vellumar-convert writes for the tag with the same options.
QByteArray Converted(const Files& files, const QString& tag, bool normals, bool texcoords,
                     const QString& reference = "reference.obj") {
  QStringList args{"-o", files.Path(reference)};
  if (!normals) args << "--no-normals";
  if (!texcoords) args << "--no-texcoords";
  QProcess convert;
  convert.start(VELLUMAR_CONVERT, args << tag);
  if (!convert.waitForFinished(30000) || convert.exitCode() != 0) return "(converter failed)";
  const QByteArray bytes = Read(files.Path(reference));
  QFile::remove(files.Path(reference));
  return bytes;
}

QStringList Sorted(QStringList names) {
  names.sort();
  return names;
}

std::string Local(const QString& path) {
  return QFile::encodeName(path).toStdString();
}

// How the window answered each step of a drag: whether it took the drag as it entered and moved,
// and the drop, and the action it chose. The platform's drag shows the refusing cursor where it
// was not taken.
struct DragOutcome {
  bool entered;
  bool moved;
  bool dropped;
  Qt::DropAction action;
};

// A drag over the material list and a drop there, sent to the window as the platform sends them,
// so that they reach whichever widget the window passes them to.
DragOutcome Drag(Window& w, const QMimeData& data, Qt::DropActions actions) {
  QWindow* window = w.frm.windowHandle();
  const QPointF at = w.list->mapTo(&w.frm, w.list->rect().center());
  QDragEnterEvent enter(at.toPoint(), actions, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window, &enter);
  QDragMoveEvent move(at.toPoint(), actions, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window, &move);
  QDropEvent drop(at, actions, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window, &drop);
  return {enter.isAccepted(), move.isAccepted(), drop.isAccepted(), drop.dropAction()};
}

// The box text for the error that loading tag, and with a target also exporting it there, gives
// when done by the core alone.
QString CoreError(const QString& tag, const QString& target = {}) {
  try {
    const vellumar::LoadedBsp bsp = vellumar::LoadBspFile(Local(tag));
    if (target.isEmpty()) return "(loads)";
    vellumar::WriteObjFile(Local(target), vellumar::BuildObjText(bsp, {}));
  } catch (const vellumar::TagError& e) {
    return QString("Error %1: %2")
        .arg(QString::number(e.Number()), QString::fromStdString(e.Description()));
  }
  return "(exports)";
}

// Whether wanted occurs in seen in this order, other values between them allowed.
bool InOrder(const std::vector<int>& seen, const std::vector<int>& wanted) {
  auto at = seen.begin();
  for (const int v : wanted) {
    at = std::find(at, seen.end(), v);
    if (at == seen.end()) return false;
  }
  return true;
}

}  // namespace

class AppTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
    boxes_.clear();
    vellumar::SetErrorBoxRunner([this](QMessageBox& box) {
      boxes_.push_back({box.windowTitle(), box.text(), box.icon()});
    });
  }
  void cleanup() { vellumar::SetErrorBoxRunner({}); }

  void startState() {
    Window w;
    QMainWindow& frm = w.frm;
    QCOMPARE(frm.windowTitle(), QString("Vellumar"));
    const Qt::WindowFlags flags = frm.windowFlags();
    QVERIFY(flags & Qt::CustomizeWindowHint);
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(flags & Qt::WindowSystemMenuHint);
    QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));

    frm.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frm));
    QCOMPARE(frm.minimumSize(), frm.maximumSize());
    QCOMPARE(frm.size(), frm.minimumSize());
    QWidget* client = frm.centralWidget();
    QCOMPARE(client->size(), QSize(239, 377));
    QCOMPARE(client->size(), QSize(Layout::kClientWidth, Layout::kClientHeight));
    QCOMPARE(frm.windowTitle(), QtText(Layout::kTitle));
    QCOMPARE(client->y(), frm.menuBar()->geometry().bottom() + 1);
    QCOMPARE(frm.height(), client->y() + 377);
    QCOMPARE(frm.width(), 239);

    QCOMPARE(w.check2->text(), QString("Export Texture Coords"));
    QCOMPARE(w.check1->text(), QString("Export Normals"));
    QVERIFY(w.check1->isChecked() && w.check2->isChecked());
    QVERIFY(!w.check1->isTristate() && !w.check2->isTristate());
    QCOMPARE(frm.findChild<QLabel*>("Label1")->text(), QString("Material List"));
    QCOMPARE(w.command1->text(), QString("Convert!"));
    QVERIFY(w.command1->isEnabled());
    QVERIFY(!w.command1->isDefault());
    QVERIFY(w.command1->shortcut().isEmpty());
    QCOMPARE(w.progress->minimum(), 0);
    QCOMPARE(w.progress->maximum(), 100);
    QCOMPARE(w.progress->value(), 0);
    QVERIFY(!w.progress->isTextVisible());
    QCOMPARE(w.list->count(), 0);
    QVERIFY(!w.list->isSortingEnabled());
    QCOMPARE(w.list->selectionMode(), QAbstractItemView::SingleSelection);
    QCOMPARE(w.list->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    QCOMPARE(w.list->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
    QCOMPARE(w.list->textElideMode(), Qt::ElideNone);
    const auto* frame = frm.findChild<QFrame*>("Frame1");
    QCOMPARE(frame->frameShape(), QFrame::NoFrame);

    const QList<QSize> icons = frm.windowIcon().availableSizes();
    QVERIFY(icons.contains(QSize(16, 16)) && icons.contains(QSize(32, 32)));
  }

  // Each control of the layout both windows are built from, as the window shows it: its parent,
  // box, caption and whether it takes the focus. The boxes are the layout's own pixels, whatever
  // font the window chose to fit them.
  void layout_data() {
    QTest::addColumn<int>("unused");  // each row is named after its control
    for (const Layout::Control* control : Layout::kControls)
      QTest::newRow(std::string(control->Name).c_str()) << 0;
  }
  void layout() {
    const Layout::Control* control = &RowControl();
    Window w;
    w.frm.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.frm));
    const auto* widget = w.frm.findChild<QWidget*>(QtText(control->Name));
    QVERIFY(widget);
    QWidget* parent = control->Parent == Layout::kWindow
                          ? w.frm.centralWidget()
                          : w.frm.findChild<QWidget*>(QtText(control->Parent));
    QCOMPARE(widget->parentWidget(), parent);
    const Layout::Box& box = control->Place;
    QCOMPARE(widget->geometry(), QRect(box.Left, box.Top, box.Width, box.Height));
    QVERIFY(widget->isVisible());
    QString caption;
    if (const auto* label = qobject_cast<const QLabel*>(widget))
      caption = label->text();
    else if (const auto* button = qobject_cast<const QAbstractButton*>(widget))
      caption = button->text();
    QCOMPARE(caption, QtText(control->Caption));
    QCOMPARE(widget->focusPolicy() != Qt::NoFocus, Layout::TakesFocus(*control));
  }

  // Background colour as the control fills itself (a list: its base) and text colour, where the
  // layout gives them.
  void colours_data() { layout_data(); }
  void colours() {
    const Layout::Control& control = RowControl();
    Window w;
    const auto* widget = w.frm.findChild<QWidget*>(QtText(control.Name));
    const QPalette& p = widget->palette();
    const bool list = qobject_cast<const QListWidget*>(widget);
    if (control.Back) {
      QCOMPARE(p.color(list ? QPalette::Base : widget->backgroundRole()), Colour(*control.Back));
      if (!list && !qobject_cast<const QPushButton*>(widget)) QVERIFY(widget->autoFillBackground());
    }
    if (control.Text)
      QCOMPARE(p.color(list ? QPalette::Text : QPalette::WindowText), Colour(*control.Text));
  }

  // The picture is drawn unscaled at the client area's corner, and the panel and list show their
  // colours where nothing lies on them.
  void drawn() {
    Window w;
    w.frm.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.frm));
    const QImage shot = w.frm.centralWidget()->grab().toImage();
    const QImage picture(":/vellumar/background.png");
    QCOMPARE(picture.size(), QSize(240, 380));
    for (const QPoint p :
         {QPoint(0, 0), QPoint(120, 40), QPoint(238, 159), QPoint(5, 360), QPoint(238, 376)})
      QCOMPARE(shot.pixelColor(p), picture.pixelColor(p));
    QCOMPARE(shot.pixelColor(236, 165), QColor(0, 0, 0));    // panel, right of the label
    QCOMPARE(shot.pixelColor(120, 230), QColor(0, 0, 128));  // inside the empty list
  }

  void focusAndTabOrder() {
    Window w;
    w.frm.show();
    QVERIFY(QTest::qWaitForWindowActive(&w.frm));
    QCOMPARE(QApplication::focusWidget(), w.check2);
    const QList<QWidget*> order = {w.check1, w.list, w.command1, w.check2, w.check1};
    for (QWidget* next : order) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QCOMPARE(QApplication::focusWidget(), next);
    }
    for (const char* name : {"Frame1", "Label1", "ProgressBar1", "Image1"})
      QCOMPARE(w.frm.findChild<QWidget*>(name)->focusPolicy(), Qt::NoFocus);

    // The same walk as the layout's tab indices give it.
    std::vector<const Layout::Control*> tab;
    std::ranges::copy_if(
        Layout::kControls, std::back_inserter(tab),
        [](const Layout::Control* control) { return Layout::TakesFocus(*control); });
    std::ranges::sort(tab, {}, &Layout::Control::TabIndex);
    for (size_t step = 0; step < tab.size(); ++step) {
      const QString from = QApplication::focusWidget()->objectName();
      const auto at = std::ranges::find_if(
          tab, [&](const Layout::Control* control) { return QtText(control->Name) == from; });
      QVERIFY(at != tab.end());
      const Layout::Control* next = at + 1 == tab.end() ? tab.front() : *(at + 1);
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QCOMPARE(QApplication::focusWidget()->objectName(), QtText(next->Name));
    }
  }

  // The focus is plainly marked from the start on, wherever Tab takes it: a dotted line along
  // the edge of the control, white on the black panel and the navy list, and black inside the
  // grey face of the button.
  void focusIsMarked() {
    Window w;
    w.frm.show();
    QVERIFY(QTest::qWaitForWindowActive(&w.frm));
    auto* frame = w.frm.findChild<QWidget*>("Frame1");
    const struct {
      QWidget* control;
      QColor mark;
      int inset;
    } stops[] = {{w.check2, Qt::white, 0},
                 {w.check1, Qt::white, 0},
                 {w.list, Qt::white, 0},
                 {w.command1, Qt::black, 3}};
    // Of the top row of the mark's place on the control, the pixels of the mark's colour.
    const auto marked = [&](const auto& stop) {
      const QImage shot = frame->grab().toImage();
      const QRect edge =
          stop.control->geometry().adjusted(stop.inset, stop.inset, -stop.inset, -stop.inset);
      int n = 0;
      for (int x = edge.left(); x <= edge.right(); ++x)
        n += shot.pixelColor(x, edge.top()) == stop.mark;
      return double(n) / edge.width();
    };
    for (const auto& stop : stops) {
      QCOMPARE(QApplication::focusWidget(), stop.control);
      // A dotted line: one pixel in three.
      QVERIFY2(marked(stop) > 0.25, qPrintable(stop.control->objectName()));
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      // Without the focus the row is the panel's black, the list's frame or the button's face.
      QVERIFY2(marked(stop) < 0.1, qPrintable(stop.control->objectName()));
    }
  }

  // Enter presses a focused Convert! as Space does; on any other control it presses nothing.
  void enterPressesFocusedConvert() {
    Files files;
    Window w;
    w.frm.show();
    QVERIFY(QTest::qWaitForWindowActive(&w.frm));
    const QString level = files.WriteTag("level.scenario_structure_bsp", Level());
    w.Open(level);
    for (QWidget* other : {static_cast<QWidget*>(w.check2), static_cast<QWidget*>(w.check1),
                           static_cast<QWidget*>(w.list)}) {
      other->setFocus();
      QTest::keyClick(other, Qt::Key_Return);
      QTest::keyClick(other, Qt::Key_Enter);
    }
    QCOMPARE(w.uses.size(), size_t(1));
    QVERIFY(w.check1->isChecked() && w.check2->isChecked());

    w.command1->setFocus();
    const struct {
      Qt::Key key;
      const char* file;
    } keys[] = {
        {Qt::Key_Return, "return.obj"}, {Qt::Key_Enter, "enter.obj"}, {Qt::Key_Space, "space.obj"}};
    for (const auto& k : keys) {
      w.answers << files.Path(k.file);
      QTest::keyClick(w.command1, k.key);
      QCOMPARE(Read(files.Path(k.file)), Converted(files, level, true, true));
    }
    QCOMPARE(w.uses.size(), size_t(4));
    QVERIFY(boxes_.empty());
  }

  void menu() {
    Window w;
    const QList<QAction*> bar = w.frm.menuBar()->actions();
    QCOMPARE(bar.size(), 1);
    QMenu* file = bar[0]->menu();
    QCOMPARE(file->objectName(), QString("mnuFile"));
    QCOMPARE(file->title(), QString("&File"));
    QCOMPARE(file->actions(), (QList<QAction*>{w.open, w.exit}));
    QCOMPARE(w.open->text(), QString("&Open..."));
    QCOMPARE(w.exit->text(), QString("E&xit"));
    const auto marked = [](const Layout::MenuEntry& entry) {
      return QString::fromStdString(Layout::MarkedCaption(entry));
    };
    QCOMPARE(file->title(), marked(Layout::kMnuFile));
    QCOMPARE(w.open->text(), marked(Layout::kMnuFileOpen));
    QCOMPARE(w.exit->text(), marked(Layout::kMnuFileExit));
    for (QAction* a : file->actions()) {
      QVERIFY(a->shortcuts().isEmpty());
      QVERIFY(!a->isSeparator() && a->isEnabled() && a->isVisible());
    }

    w.open->trigger();
    QCOMPARE(w.uses.size(), size_t(1));
    QCOMPARE(w.uses[0].title, QString("Open BSP Tag"));
    QCOMPARE(w.uses[0].mode, QFileDialog::AcceptOpen);
    QCOMPARE(w.uses[0].shownType, QString("Structure BSP Tags (*.scenario_structure_bsp)"));
    QVERIFY(w.uses[0].typeFilter.endsWith("(*.scenario_structure_bsp)"));
    QVERIFY(w.uses[0].preset.isEmpty());
    QVERIFY(boxes_.empty());
  }

  // File > Exit and closing the window (the close button, Close on the system menu and Alt+F4
  // all close it) end the event loop, and so the program, without a question.
  void closingEndsProgram_data() {
    QTest::addColumn<bool>("byMenu");
    QTest::newRow("File > Exit") << true;
    QTest::newRow("close") << false;
  }
  void closingEndsProgram() {
    QFETCH(bool, byMenu);
    Files files;
    Window w;
    w.Open(files.WriteTag("level.scenario_structure_bsp", Level()));
    w.frm.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.frm));
    QTimer::singleShot(0, &w.frm, [&] {
      if (byMenu)
        w.exit->trigger();
      else
        w.frm.close();
    });
    QTimer guard;
    guard.setSingleShot(true);
    connect(&guard, &QTimer::timeout, qApp, [] { QCoreApplication::exit(1); });
    guard.start(10000);
    QCOMPARE(QCoreApplication::exec(), 0);
    QVERIFY(!w.frm.isVisible());
    QCOMPARE(w.uses.size(), size_t(1));  // only the open
    QVERIFY(boxes_.empty());
    QCOMPARE(files.Entries(), QStringList{"level.scenario_structure_bsp"});
  }

  void openListsMaterials() {
    Files files;
    Window w;
    const QString level = files.WriteTag("level.scenario_structure_bsp", Level());
    w.Open(level);
    QCOMPARE(w.Items(), kLevelNames);

    Tag other;
    other.sections.push_back(
        {{Mesh("a\\same", 3, 0), Mesh("b\\same", 3, 0), Mesh("ends\\", 3, 0)}, {}});
    w.Open(files.WriteTag("other.scenario_structure_bsp", other));
    QCOMPARE(w.Items(), (QStringList{"same", "same", ""}));

    QCOMPARE(w.uses.size(), size_t(2));
    QCOMPARE(w.uses[1].listItems, 0);   // emptied before the dialog opened
    QCOMPARE(w.uses[1].preset, level);  // the dialog opens on the file it last held
    QVERIFY(boxes_.empty());
  }

  void windows1252_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("ASCII and DEL") << QByteArray("az_09\x7F") << QString("az_09\u007F");
    QTest::newRow("0x80 to 0x9F") << QByteArray("\x80\x82\x8A\x8C\x91\x99\x9F")
                                  << QString::fromUtf8("€‚ŠŒ‘™Ÿ");
    QTest::newRow("unassigned") << QByteArray("\x81\x8D\x8F\x90\x9D") << QString(5, QChar(0xFFFD));
    QTest::newRow("Latin-1 half") << QByteArray("\xA0\xE9\xFF") << QString::fromUtf8("\u00A0éÿ");
  }
  void windows1252() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    QCOMPARE(vellumar::FromWindows1252(bytes.toStdString()), text);
  }

  // The list, emptied while the dialog is open, shows the tag still loaded once it is cancelled,
  // and Save Mesh proposes that tag's file, as before the cancel.
  void cancelledOpenKeepsPreviousLoad() {
    Files files;
    Window w;
    const QString level = files.WriteTag("level.scenario_structure_bsp", Level());
    w.Open(level);
    w.Open("");
    QCOMPARE(w.uses[1].listItems, 0);
    QCOMPARE(w.Items(), kLevelNames);
    QCOMPARE(w.dialog->FileName, level);

    w.Convert(files.Path("mesh.obj"));
    QCOMPARE(w.uses.size(), size_t(3));
    QCOMPARE(w.uses[2].preset, level);
    QCOMPARE(Read(files.Path("mesh.obj")), Converted(files, level, true, true));
    QVERIFY(boxes_.empty());
  }

  void convertWritesConverterBytes_data() {
    QTest::addColumn<bool>("normals");
    QTest::addColumn<bool>("texcoords");
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("written");
    QTest::newRow("both") << true << true << "mesh"
                          << "mesh.obj";
    QTest::newRow("normals only") << true << false << "MESH.OBJ"
                                  << "MESH.OBJ";
    QTest::newRow("texcoords only") << false << true << "x.objx"
                                    << "x.objx.obj";
    QTest::newRow("neither") << false << false << "plain.obj"
                             << "plain.obj";
  }
  void convertWritesConverterBytes() {
    QFETCH(bool, normals);
    QFETCH(bool, texcoords);
    QFETCH(QString, chosen);
    QFETCH(QString, written);
    Files files;
    Window w;
    const QString level = files.WriteTag("level.scenario_structure_bsp", Level());
    w.Open(level);
    w.check1->setChecked(normals);
    w.check2->setChecked(texcoords);
    w.Convert(files.Path(chosen));

    QCOMPARE(w.uses.size(), size_t(2));
    const DialogUse& save = w.uses[1];
    QCOMPARE(save.title, QString("Save Mesh"));
    QCOMPARE(save.mode, QFileDialog::AcceptSave);
    QCOMPARE(save.shownType, QString("Wavefront Object (*.obj*)"));
    QVERIFY(save.typeFilter.endsWith("(*.obj*)"));
    QCOMPARE(save.preset, level);
    QVERIFY(!save.asksBeforeReplacing);
    QVERIFY(boxes_.empty());
    QCOMPARE(files.Entries(), Sorted({written, "level.scenario_structure_bsp"}));
    const QByteArray obj = Read(files.Path(written));
    QCOMPARE(obj, Converted(files, level, normals, texcoords));
    QCOMPARE(obj.contains("\nvn "), normals);
    QCOMPARE(obj.contains("\nvt "), texcoords);
    QCOMPARE(w.dialog->FileName, files.Path(chosen));  // kept for the next use
  }

  // The second file type writes the converter's GLB, and the dialog keeps it for the next save.
  void convertToTheGlbTypeWritesConverterBytes() {
    Files files;
    Window w;
    const QString level = files.WriteTag("level.scenario_structure_bsp", Level());
    w.Open(level);
    w.check1->setChecked(false);
    w.pick_type = 2;
    w.Convert(files.Path("mesh"));
    QVERIFY(boxes_.empty());
    QCOMPARE(files.Entries(), Sorted({"mesh.glb", "level.scenario_structure_bsp"}));
    const QByteArray glb = Read(files.Path("mesh.glb"));
    QVERIFY(glb.startsWith("glTF"));
    QCOMPARE(glb, Converted(files, level, false, true, "reference.glb"));
    QCOMPARE(w.dialog->FilterIndex, 2);

    w.pick_type = 0;
    w.Convert(files.Path("again"));
    QCOMPARE(w.uses.back().shownType, QString("glTF Binary (*.glb)"));
    QVERIFY(Read(files.Path("again.glb")) == glb);
  }

  // A level whose text is far larger than the address space the window may take converts as the
  // converter converts it, and to the same bytes. The test runs itself again under the limit.
  void convertWritesTextLargerThanMemory() {
    constexpr rlim_t kLimit = rlim_t(2) << 30;
    rlimit limit{};
    QVERIFY(::getrlimit(RLIMIT_AS, &limit) == 0);
    if (limit.rlim_cur != kLimit) {
#if defined(__SANITIZE_ADDRESS__)
      QSKIP("the address sanitizer cannot run under an address limit");
#endif
      QProcess limited;
      limited.setProcessChannelMode(QProcess::MergedChannels);
      limited.start("prlimit",
                    {"--as=" + QString::number(kLimit), QCoreApplication::applicationFilePath(),
                     QTest::currentTestFunction()});
      QVERIFY(limited.waitForFinished(600000));
      QVERIFY2(limited.exitStatus() == QProcess::NormalExit && limited.exitCode() == 0,
               limited.readAll().constData());
      return;
    }
    // 1.7 MB of tag whose 520 materials share one run of faces: 8.3 GB of OBJ, which the disk
    // holds once: the converter's copy is compared as it comes.
    Files files;
    if (QStorageInfo(files.Path(".")).bytesAvailable() < qint64(9) << 30)
      QSKIP("the disk has no room for 8.3 GB of text");
    Window w;
    const QString tag = files.Write("shared.scenario_structure_bsp",
                                    Bytes(tagbuilder::SharedRuns(520, 240000, 2000)));
    w.Open(tag);
    w.Convert(files.Path("window.obj"));
    QVERIFY2(boxes_.empty(), boxes_.empty() ? "" : qPrintable(boxes_[0].text));
    QVERIFY(QFileInfo(files.Path("window.obj")).size() > qint64(3 * kLimit));

    QFile written(files.Path("window.obj"));
    QVERIFY(written.open(QIODevice::ReadOnly));
    QProcess convert;
    convert.start(VELLUMAR_CONVERT, {"-o", "-", tag});
    bool same = true;
    qint64 compared = 0;
    const auto compare = [&](const QByteArray& piece) {
      same = same && written.read(piece.size()) == piece;
      compared += piece.size();
    };
    while (same && (convert.bytesAvailable() > 0 || convert.waitForReadyRead(600000)))
      compare(convert.readAll());
    if (!same) convert.kill();  // it would wait for a reader forever
    QVERIFY(convert.state() == QProcess::NotRunning || convert.waitForFinished(600000));
    compare(convert.readAll());  // what came with the end
    QVERIFY(same);
    QVERIFY(convert.exitStatus() == QProcess::NormalExit && convert.exitCode() == 0);
    QCOMPARE(compared, written.size());
  }

  // The third type writes the converter's .gltf and its .bin, whose uri names the window's name.
  void convertToTheGltfTypeWritesTheConvertersPair() {
    Files files;
    Window w;
    const QString level = files.WriteTag("level.scenario_structure_bsp", Level());
    w.Open(level);
    w.pick_type = 3;
    w.Convert(files.Path("my mesh"));
    QVERIFY(boxes_.empty());
    QCOMPARE(w.dialog->FilterIndex, 3);
    QCOMPARE(files.Entries(),
             Sorted({"my mesh.bin", "my mesh.gltf", "level.scenario_structure_bsp"}));
    const QByteArray gltf = Read(files.Path("my mesh.gltf"));
    QVERIFY(gltf.contains(R"("uri":"my%20mesh.bin")"));
    const QByteArray glb = Converted(files, level, true, true, "reference.glb");
    // The GLB's BIN chunk, behind its 8-byte header at the end of the file, is the .bin.
    const QByteArray bin = Read(files.Path("my mesh.bin"));
    QVERIFY(!bin.isEmpty());
    QVERIFY(glb.endsWith(bin));
    QCOMPARE(glb.mid(glb.size() - bin.size() - 4, 4), QByteArray("BIN\0", 4));
  }

  void cancelledSaveWritesNothing() {
    Files files;
    Window w;
    w.Open(files.WriteTag("level.scenario_structure_bsp", Level()));
    const QString old = files.Write("mesh.obj", "old");
    w.dialog->FileName = old;
    w.Convert("");
    QCOMPARE(w.uses.size(), size_t(2));
    QCOMPARE(w.uses[1].preset, old);
    QVERIFY(w.dialog->FileName.isEmpty());
    QCOMPARE(Read(old), QByteArray("old"));
    QCOMPARE(files.Entries(), (QStringList{"level.scenario_structure_bsp", "mesh.obj"}));
    QCOMPARE(w.progress->value(), w.progress->maximum());
    QVERIFY(boxes_.empty());
  }

  void convertBeforeLoadDoesNothing() {
    Window w;
    w.Convert("anything");
    QVERIFY(w.uses.empty());
    QVERIFY(boxes_.empty());
    QCOMPARE(w.progress->maximum(), 100);
    QCOMPARE(w.progress->value(), 0);
  }

  // The bar's maximum is the section count, its value s + 1 as section s begins, each step
  // painted while the export runs, and the bar stays full after the save dialog.
  void progressFollowsSections() {
    Files files;
    Window w;
    w.frm.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.frm));
    w.Open(files.WriteTag("level.scenario_structure_bsp", Level()));

    std::vector<int> set, painted, maxima;
    PaintWatch watch([&] { painted.push_back(w.progress->value()); });
    w.progress->installEventFilter(&watch);
    connect(w.progress, &QProgressBar::valueChanged, &watch, [&](int v) {
      set.push_back(v);
      maxima.push_back(w.progress->maximum());
    });
    w.Convert("");

    QCOMPARE(set, (std::vector<int>{1, 2, 3}));
    QCOMPARE(maxima, (std::vector<int>{3, 3, 3}));
    QVERIFY(InOrder(painted, {1, 2, 3}));
    QCOMPARE(w.uses.back().progressValue, 3);
    QCOMPARE(w.progress->value(), 3);

    w.Open(files.WriteTag("one.scenario_structure_bsp", tagbuilder::Triangle()));
    w.Convert("");
    QCOMPARE(w.progress->maximum(), 1);
    QCOMPARE(w.progress->value(), 1);
  }

  // A failed open shows the core's error and keeps the previous tag loaded: the list shows its
  // names again and Save Mesh proposes its file, not the one that failed.
  void failedOpenShowsErrorAndKeepsLoad_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("number");
    Tag huge = Level();
    huge.section_count = 0x80000000u;
    files_.WriteTag("huge", huge);
    files_.WriteTag("none", Tag{});
    files_.Write("short", Bytes(Level()).left(700));
    QTest::newRow("missing") << "missing.scenario_structure_bsp" << 53;
    QTest::newRow("folder") << "." << 75;
    QTest::newRow("truncated") << "short" << 9;
    QTest::newRow("no sections") << "none" << 9;
    QTest::newRow("overflow") << "huge" << 6;
  }
  void failedOpenShowsErrorAndKeepsLoad() {
    QFETCH(QString, file);
    QFETCH(int, number);
    Window w;
    const QString level = files_.WriteTag("level.scenario_structure_bsp", Level());
    const QString bad = files_.Path(file);
    w.frm.show();
    w.Open(level);
    w.Open(bad);

    QCOMPARE(boxes_.size(), size_t(1));
    QCOMPARE(boxes_[0].title, QString("Vellumar"));
    QCOMPARE(boxes_[0].text, CoreError(bad));
    QVERIFY(boxes_[0].text.startsWith(QString("Error %1: ").arg(number)));
    QCOMPARE(boxes_[0].icon, QMessageBox::Critical);
    QVERIFY(w.frm.isVisible());
    QCOMPARE(w.uses[1].listItems, 0);
    QCOMPARE(w.Items(), kLevelNames);

    w.Convert(files_.Path("after.obj"));
    QCOMPARE(w.uses[2].preset, level);
    QCOMPARE(Read(files_.Path("after.obj")), Converted(files_, level, true, true));
    QFile::remove(files_.Path("after.obj"));
    w.Open(level);
    QCOMPARE(w.Items(), kLevelNames);
    QCOMPARE(boxes_.size(), size_t(1));
  }

  // A failed export shows the error and writes nothing: a value that cannot be read stops it
  // before the save dialog, a file that cannot be replaced stays as it was.
  void failedExportWritesNothing_data() {
    QTest::addColumn<bool>("badVertex");
    QTest::addColumn<int>("number");
    QTest::addColumn<int>("dialogs");
    QTest::newRow("unreadable vertex") << true << 6 << 1;
    QTest::newRow("read-only target") << false << 75 << 2;
  }
  void failedExportWritesNothing() {
    QFETCH(bool, badVertex);
    QFETCH(int, number);
    QFETCH(int, dialogs);
    Files files;
    Window w;
    Tag tag = Level();
    if (badVertex)
      tag.sections[2].materials[0].vertices[1].py = std::numeric_limits<float>::infinity();
    const QString level = files.WriteTag("level.scenario_structure_bsp", tag);
    w.Open(level);
    const QString old = files.Write("mesh.obj", "old");
    QVERIFY(QFile::setPermissions(old, QFileDevice::ReadOwner));
    w.Convert(old);

    QCOMPARE(int(w.uses.size()), dialogs);
    QCOMPARE(boxes_.size(), size_t(1));
    QCOMPARE(boxes_[0].title, QString("Vellumar"));
    QCOMPARE(boxes_[0].text, CoreError(level, old));
    QVERIFY(boxes_[0].text.startsWith(QString("Error %1: ").arg(number)));
    QCOMPARE(Read(old), QByteArray("old"));
    QCOMPARE(files.Entries(), (QStringList{"level.scenario_structure_bsp", "mesh.obj"}));
    QCOMPARE(w.Items(), kLevelNames);
  }

  // Without a runner the box waits for the user; once acknowledged, the window goes on.
  void errorBoxWaitsForUser() {
    vellumar::SetErrorBoxRunner({});
    Files files;
    Window w;
    w.frm.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.frm));
    ShownBox seen{};
    QTimer poll;
    connect(&poll, &QTimer::timeout, this, [&] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        seen = {box->windowTitle(), box->text(), box->icon()};
        box->button(QMessageBox::Ok)->click();
      }
    });
    poll.start(10);
    w.Open(files.Path("missing.scenario_structure_bsp"));
    poll.stop();
    QCOMPARE(seen.title, QString("Vellumar"));
    QCOMPARE(seen.text, CoreError(files.Path("missing.scenario_structure_bsp")));
    QVERIFY(w.frm.isVisible());
    w.Open(files.WriteTag("level.scenario_structure_bsp", Level()));
    QCOMPARE(w.Items(), kLevelNames);
  }

  // The tag named at start is loaded as File > Open... loads it: the first argument that is not
  // an option, taken from the working folder, the error box when it fails, and the dialog opening
  // on it next time once it has loaded.
  void openAtStart_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("loaded");  // the tag's name in the folder; empty for none
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<int>("error");  // the box's number; 0 for no box, when it loaded
    const QString level = files_.WriteTag("start.scenario_structure_bsp", Level());
    files_.Write("damaged.scenario_structure_bsp", Bytes(Level()).left(700));
    QTest::newRow("tag") << QStringList{"vellumar", level} << "start.scenario_structure_bsp"
                         << kLevelNames << 0;
    QTest::newRow("relative") << QStringList{"vellumar", "start.scenario_structure_bsp"}
                              << "start.scenario_structure_bsp" << kLevelNames << 0;
    QTest::newRow("options before it")
        << QStringList{"vellumar", "-reverse", "--x", "-", "start.scenario_structure_bsp"}
        << "start.scenario_structure_bsp" << kLevelNames << 0;
    QTest::newRow("several") << QStringList{"vellumar", "start.scenario_structure_bsp",
                                            "damaged.scenario_structure_bsp"}
                             << "start.scenario_structure_bsp" << kLevelNames << 0;
    QTest::newRow("damaged first")
        << QStringList{"vellumar", "damaged.scenario_structure_bsp", "start.scenario_structure_bsp"}
        << "damaged.scenario_structure_bsp" << QStringList{} << 9;
    QTest::newRow("missing") << QStringList{"vellumar", "missing.scenario_structure_bsp"}
                             << "missing.scenario_structure_bsp" << QStringList{} << 53;
    QTest::newRow("none") << QStringList{"vellumar"} << "" << QStringList{} << 0;
    QTest::newRow("options only") << QStringList{"vellumar", "-style", "--"} << "" << QStringList{}
                                  << 0;
  }
  void openAtStart() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, loaded);
    QFETCH(QStringList, items);
    QFETCH(int, error);
    const QString path = loaded.isEmpty() || error ? QString() : files_.Path(loaded);
    const QString cwd = QDir::currentPath();
    QVERIFY(QDir::setCurrent(files_.Path(".")));
    const QString tag = vellumar::TagArgument(arguments);
    QVERIFY(QDir::setCurrent(cwd));
    Window w(tag);
    w.frm.show();
    QVERIFY(w.Items().isEmpty());  // not yet: only once the event loop runs, after show()
    QVERIFY(boxes_.empty());
    QCoreApplication::sendPostedEvents();

    QCOMPARE(w.Items(), items);
    QCOMPARE(w.dialog->FileName, path);
    if (error) {
      QCOMPARE(boxes_.size(), size_t(1));
      QCOMPARE(boxes_[0].text, CoreError(files_.Path(loaded)));
      QVERIFY(boxes_[0].text.startsWith(QString("Error %1: ").arg(error)));
    } else {
      QVERIFY(boxes_.empty());
    }
    w.Open("");
    QCOMPARE(w.uses[0].preset, path);

    w.Convert(files_.Path("start.obj"));
    QCOMPARE(Read(files_.Path("start.obj")),
             items.isEmpty() ? QByteArray("(missing)") : Converted(files_, path, true, true));
    QFile::remove(files_.Path("start.obj"));
  }

  // A drop of local files opens the first of them as File > Open... would, once the drop has
  // returned; the drag is taken as a copy.
  void dropOpensFirstFile_data() {
    QTest::addColumn<QList<QUrl>>("urls");
    QTest::addColumn<QString>("loaded");
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<int>("error");
    const QUrl level = QUrl::fromLocalFile(files_.WriteTag("drop.scenario_structure_bsp", Level()));
    const QUrl other =
        QUrl::fromLocalFile(files_.WriteTag("other.scenario_structure_bsp", Other()));
    const QUrl damaged = QUrl::fromLocalFile(
        files_.Write("damaged.scenario_structure_bsp", Bytes(Level()).left(700)));
    const QUrl web("https://example.com/drop.scenario_structure_bsp");
    QTest::newRow("one file") << QList<QUrl>{level} << "drop.scenario_structure_bsp" << kLevelNames
                              << 0;
    QTest::newRow("several files")
        << QList<QUrl>{level, other, damaged} << "drop.scenario_structure_bsp" << kLevelNames << 0;
    QTest::newRow("web address first")
        << QList<QUrl>{web, level} << "drop.scenario_structure_bsp" << kLevelNames << 0;
    // The tag loaded before stays, its names listed and its file in the dialog.
    QTest::newRow("damaged") << QList<QUrl>{damaged, level} << "other.scenario_structure_bsp"
                             << kOtherNames << 9;
  }
  void dropOpensFirstFile() {
    QFETCH(QList<QUrl>, urls);
    QFETCH(QString, loaded);
    QFETCH(QStringList, items);
    QFETCH(int, error);
    Window w;
    w.frm.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.frm));
    w.Open(files_.Path("other.scenario_structure_bsp"));
    QMimeData data;
    data.setUrls(urls);

    const DragOutcome drag = Drag(w, data, Qt::CopyAction | Qt::MoveAction | Qt::LinkAction);
    QVERIFY(drag.entered);
    QVERIFY(drag.moved);
    QVERIFY(drag.dropped);
    QCOMPARE(drag.action, Qt::CopyAction);
    QCOMPARE(w.Items(), kOtherNames);  // not yet: the file manager is waiting for the drop's end
    QVERIFY(boxes_.empty());
    QCoreApplication::sendPostedEvents();

    const QString path = files_.Path(loaded);
    QCOMPARE(w.Items(), items);
    QCOMPARE(w.dialog->FileName, path);
    QCOMPARE(boxes_.size(), size_t(error ? 1 : 0));
    if (error) QCOMPARE(boxes_[0].text, CoreError(urls[0].toLocalFile()));
    w.Open("");
    QCOMPARE(w.uses.back().preset, path);
  }

  // What brings no local file to copy is refused as it enters, so that the cursor shows it, and
  // again should it be dropped all the same.
  void dropRefusesNonFile_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("actions");
    QTest::newRow("text naming a tag") << "text" << int(Qt::CopyAction);
    QTest::newRow("web address") << "web" << int(Qt::CopyAction);
    QTest::newRow("no addresses") << "none" << int(Qt::CopyAction);
    // A file manager deletes the file of a move that the target accepted.
    QTest::newRow("move only") << "file" << int(Qt::MoveAction);
  }
  void dropRefusesNonFile() {
    QFETCH(QString, kind);
    QFETCH(int, actions);
    const QString level = files_.WriteTag("drop.scenario_structure_bsp", Level());
    Window w;
    w.frm.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w.frm));
    w.Open(files_.WriteTag("other.scenario_structure_bsp", Other()));
    QMimeData data;
    if (kind == "text") data.setText(level);
    if (kind == "web") data.setUrls({QUrl("https://example.com/drop.scenario_structure_bsp")});
    if (kind == "none") data.setUrls({});
    if (kind == "file") data.setUrls({QUrl::fromLocalFile(level)});

    const DragOutcome drag = Drag(w, data, Qt::DropActions(actions));
    QVERIFY(!drag.entered);
    QVERIFY(!drag.moved);
    QVERIFY(!drag.dropped);
    QCoreApplication::sendPostedEvents();
    QCOMPARE(w.Items(), kOtherNames);
    QCOMPARE(w.dialog->FileName, files_.Path("other.scenario_structure_bsp"));
    QVERIFY(boxes_.empty());
    QCOMPARE(Read(level), Bytes(Level()));
  }

  // The shared dialog over Qt's own: what it shows, and what a cancel leaves.
  void commonDialog() {
    QWidget owner;
    vellumar::dlgCommonDialog dialog(&owner);
    dialog.DialogTitle = "Pick";
    dialog.Filter = "Pictures (*.png;*.jpg)|*.png;*.jpg|Anything|*";
    dialog.FileName = "/tmp/held.png";
    QStringList shown, filters;
    QString preset;
    dialog.Answer = [&](QFileDialog& d) {
      const auto* type = d.findChild<QComboBox*>("fileTypeCombo");
      for (int i = 0; i < type->count(); ++i) shown << type->itemText(i);
      filters = d.nameFilters();
      preset = d.selectedFiles().value(0);
      return QString();
    };
    dialog.ShowOpen();
    QCOMPARE(shown, (QStringList{"Pictures (*.png;*.jpg)", "Anything"}));
    QCOMPARE(filters[0].right(13), QString("(*.png *.jpg)"));
    QCOMPARE(preset, QString("/tmp/held.png"));
    QVERIFY(dialog.FileName.isEmpty());
  }

  // Without an answerer the user answers Qt's dialog.
  void commonDialogAsksUser() {
    QWidget owner;
    vellumar::dlgCommonDialog dialog(&owner);
    dialog.Filter = "All|*";
    for (const bool accept : {true, false}) {
      QTimer poll;
      connect(&poll, &QTimer::timeout, this, [&] {
        if (auto* d = qobject_cast<QFileDialog*>(QApplication::activeModalWidget())) {
          // Typed as a user would: selectFile may wait for the folder's listing, which could
          // then put back the preset name behind the test's back.
          d->findChild<QLineEdit*>("fileNameEdit")->setText("/tmp/chosen.obj");
          QMetaObject::invokeMethod(d, accept ? "accept" : "reject");
        }
      });
      poll.start(10);
      dialog.FileName = "/tmp/held.obj";
      dialog.ShowSave();
      QCOMPARE(dialog.FileName, accept ? QString("/tmp/chosen.obj") : QString());
    }
  }

 private:
  // Calls back on every paint of the object it watches.
  class PaintWatch : public QObject {
   public:
    explicit PaintWatch(std::function<void()> on_paint) : on_paint_(std::move(on_paint)) {}
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::Paint) on_paint_();
      return false;
    }

   private:
    std::function<void()> on_paint_;
  };

  std::vector<ShownBox> boxes_;
  Files files_;  // for the data of the error table, which outlives a single row
};

QTEST_MAIN(AppTest)
#include "app_test.moc"
