// vellumar.exe: the window on Windows. It reads no arguments and keeps nothing between runs.
#include <windows.h>

#include <commctrl.h>

#include "frmmain.h"
#include "wintext.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show) {
  const INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&controls);
  try {
    vellumar::frmMain window(instance);
    window.Show(show);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      // Tab, the arrows and Space move between and work the controls, as in a dialog.
      if (IsDialogMessageW(window.Handle(), &message)) continue;
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    return int(message.wParam);
  } catch (const vellumar::TagError& error) {
    MessageBoxW(nullptr, vellumar::WideText(vellumar::ErrorBoxText(error)).c_str(), L"Vellumar",
                MB_OK | MB_ICONERROR);
    return 1;
  }
}
