#include "commondialog.h"

#include <commdlg.h>

#include <algorithm>
#include <vector>

#include "tagerror.h"

namespace vellumar {

std::wstring CommonDialogFilter(std::wstring_view filter) {
  std::wstring form;
  size_t at = 0;
  while (at <= filter.size()) {
    const size_t bar = filter.find(L'|', at);
    if (bar == std::wstring_view::npos) break;  // a description without its pattern
    size_t end = filter.find(L'|', bar + 1);
    if (end == std::wstring_view::npos) end = filter.size();
    form.append(filter.substr(at, bar - at)).push_back(L'\0');
    form.append(filter.substr(bar + 1, end - bar - 1)).push_back(L'\0');
    at = end + 1;
  }
  return form;
}

namespace {

// Space for the longest path Windows takes (32,767 characters and the NUL), so that no choice is
// refused as too long.
constexpr size_t kNameSize = 32768;

void Show(dlgCommonDialog& dialog, bool save) {
  std::vector<wchar_t> name(kNameSize, L'\0');
  // A kept name that did not fit would open the dialog on a stranger one; it opens on none.
  if (dialog.FileName.size() < kNameSize) dialog.FileName.copy(name.data(), dialog.FileName.size());
  const std::wstring filter = CommonDialogFilter(dialog.Filter);

  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = dialog.Owner;
  ofn.lpstrFilter = filter.empty() ? nullptr : filter.c_str();
  const auto types = DWORD(std::count(filter.begin(), filter.end(), L'\0') / 2);
  ofn.nFilterIndex =
      dialog.FilterIndex >= 1 && DWORD(dialog.FilterIndex) <= types ? DWORD(dialog.FilterIndex) : 1;
  ofn.lpstrFile = name.data();
  ofn.nMaxFile = DWORD(name.size());
  ofn.lpstrTitle = dialog.DialogTitle.c_str();
  // The working folder stays where the program started. Saving over an earlier export is the
  // usual case, so an existing file is replaced unasked.
  ofn.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR |
              (save ? 0 : OFN_FILEMUSTEXIST);

  if (save ? GetSaveFileNameW(&ofn) : GetOpenFileNameW(&ofn)) {
    dialog.FileName = name.data();
    dialog.FilterIndex = int(ofn.nFilterIndex);
    return;
  }
  dialog.FileName.clear();
  if (const DWORD failure = CommDlgExtendedError())
    throw TagError(kErrFileAccess,
                   "The file dialog could not be shown (error " + HexText(failure) + ")");
}

}  // namespace

void dlgCommonDialog::ShowOpen() {
  Show(*this, false);
}

void dlgCommonDialog::ShowSave() {
  Show(*this, true);
}

}  // namespace vellumar
