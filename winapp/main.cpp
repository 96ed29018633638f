// vellumar.exe: the window on Windows, with the tag named on the command line loaded (of several,
// the first), as Explorer's Open and Open with name it. It keeps nothing between runs.
#include <windows.h>

#include <commctrl.h>

#include "frmmain.h"
#include "platform.h"
#include "wintext.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int show) {
  const INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&controls);
  try {
    vellumar::frmMain window(instance);
    window.Show(show);
    // After Show, so that an error box about the tag stands over the window. The arguments come
    // from the UTF-16 command line, so a path keeps every character Windows allows.
    const std::vector<std::filesystem::path> arguments = vellumar::ProgramArguments(0, nullptr);
    if (arguments.size() > 1) window.LoadTag(arguments[1]);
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
