// The program's one window, laid out as frontend/layout.h has it, as the Qt window is: a
// background picture over a black panel with the material list, the Convert! button, a progress
// bar and the two export options, and a File menu. Built from the controls Windows itself has.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>

#include "bsp.h"
#include "commondialog.h"
#include "layout.h"
#include "steps.h"

namespace vellumar {

class frmMain {
 public:
  // A control's id is this plus its place in layout::kControls.
  static constexpr int kFirstControlId = 201;

  // Creates the window, hidden; fails with kErrFileAccess and the system's reason.
  explicit frmMain(HINSTANCE instance);
  ~frmMain();
  frmMain(const frmMain&) = delete;
  frmMain& operator=(const frmMain&) = delete;

  HWND Handle() const { return hWnd_; }
  void Show(int how);
  // Lists the materials of the tag at path (named on the command line, or dropped on the window)
  // as File > Open... would, or shows why it cannot.
  void LoadTag(const std::filesystem::path& tag);

 private:
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  static LRESULT CALLBACK PanelProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT Handle(UINT message, WPARAM wparam, LPARAM lparam);
  // Captions, the list and the button are painted by the panel that holds them.
  LRESULT PaintPanelControl(UINT message, WPARAM wparam, LPARAM lparam);

  void CreateControls(HINSTANCE instance);
  HWND Place(HWND parent, const wchar_t* cls, DWORD style, const layout::Control& entry);
  int Scaled(int pixels) const;
  // Scales the layout and its font to dpi, and the window to fit it, at the place Windows
  // suggests for the monitor the window has moved to.
  void ApplyDpi(int dpi, const RECT& suggested);

  void ExportObj();
  // Opens the first of the files dropped on the window; Explorer posts the drop, so it is not
  // kept waiting by an error box. A drop while a dialog or box is open is ignored.
  void DropFiles(HDROP drop);
  // The controls as the shared steps use them, made once the controls exist.
  WindowHooks MakeHooks();

  int dpi_ = 96;
  HFONT font_ = nullptr;
  HBITMAP picture_ = nullptr;
  HWND hWnd_ = nullptr;
  HWND Image1 = nullptr;
  HWND Frame1 = nullptr;
  HWND Label1 = nullptr;
  HWND List1 = nullptr;
  HWND Command1 = nullptr;
  HWND ProgressBar1 = nullptr;
  HWND Check2 = nullptr;
  HWND Check1 = nullptr;
  HWND focus_ = nullptr;  // the control that has the focus back when the window is active again
  dlgCommonDialog dlgCommonDialog_;
  std::optional<LoadedBsp> bsp_;  // empty until a load succeeds
  WindowHooks hooks_;
};

}  // namespace vellumar
