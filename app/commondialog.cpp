#include "commondialog.h"

#include <QStringList>

namespace vellumar {

namespace {

// Qt takes a file type as one text whose last parenthesised part holds the globs. The description
// is kept whole in front of that part, which the dialog is told to hide, so that it shows exactly
// the description it was given.
QStringList NameFilters(const QString& filter) {
  const QStringList parts = filter.split(QLatin1Char('|'));
  QStringList filters;
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    QString globs = parts[i + 1];
    globs.replace(QLatin1Char(';'), QLatin1Char(' '));
    filters << parts[i] + QStringLiteral(" (") + globs + QLatin1Char(')');
  }
  return filters;
}

}  // namespace

dlgCommonDialog::dlgCommonDialog(QWidget* owner) : QObject(owner), owner_(owner) {
  setObjectName(QStringLiteral("dlgCommonDialog"));
}

void dlgCommonDialog::ShowOpen() {
  Show(QFileDialog::AcceptOpen);
}

void dlgCommonDialog::ShowSave() {
  Show(QFileDialog::AcceptSave);
}

void dlgCommonDialog::Show(QFileDialog::AcceptMode mode) {
  QFileDialog dialog(owner_, DialogTitle);
  dialog.setAcceptMode(mode);
  dialog.setFileMode(mode == QFileDialog::AcceptOpen ? QFileDialog::ExistingFile
                                                     : QFileDialog::AnyFile);
  // Saving over an earlier export is the usual case, so an existing file is replaced unasked.
  dialog.setOption(QFileDialog::DontConfirmOverwrite);
  dialog.setOption(QFileDialog::HideNameFilterDetails);
  const QStringList filters = NameFilters(Filter);
  dialog.setNameFilters(filters);
  if (FilterIndex >= 1 && FilterIndex <= filters.size())
    dialog.selectNameFilter(filters[FilterIndex - 1]);
  if (!FileName.isEmpty()) dialog.selectFile(FileName);

  if (Answer) {
    FileName = Answer(dialog);
  } else {
    FileName = dialog.exec() == QDialog::Accepted ? dialog.selectedFiles().value(0) : QString();
  }
  // With the details hidden, Qt's own dialog gives the chosen type as its description alone.
  const QString chosen = dialog.selectedNameFilter();
  const QStringList parts = Filter.split(QLatin1Char('|'));
  FilterIndex = 1;
  for (qsizetype i = 0; i < filters.size(); ++i)
    if (chosen == filters[i] || chosen == parts[2 * i]) FilterIndex = int(i) + 1;
}

}  // namespace vellumar
