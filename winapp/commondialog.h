// The one file dialog that File > Open... and Convert! share, over the common dialogs of Windows.
// It keeps what was last set on it and the last file chosen in it from one use to the next.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "steps.h"

namespace vellumar {

// File types given as "description|pattern" pairs joined by "|", in the form the common dialogs
// take: every part ended by a NUL, the list by one more (the one after the string's end). A
// description left without a pattern is dropped.
std::wstring CommonDialogFilter(std::wstring_view filter);

struct dlgCommonDialog {
  HWND Owner = nullptr;  // the dialog is modal over it
  std::wstring DialogTitle;
  std::wstring Filter;  // as CommonDialogFilter takes it
  // The file the dialog opens on and the one chosen in it; empty after a cancel.
  std::wstring FileName;
  // The file type the dialog opens on and the one chosen in it, from 1 in Filter's order; one
  // outside Filter opens on the first.
  int FilterIndex = 1;

  void ShowOpen();
  void ShowSave();
};

}  // namespace vellumar
