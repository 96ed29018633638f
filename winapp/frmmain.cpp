#include "frmmain.h"

#include <commctrl.h>
#include <shellapi.h>
#include <uxtheme.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "layout.h"
#include "resource.h"
#include "tagerror.h"
#include "wintext.h"

namespace vellumar {

namespace {

const wchar_t kWindowClass[] = L"frmMain";
const wchar_t kPanelClass[] = L"Frame1";

constexpr int IdOf(const layout::Control& control) {
  return frmMain::kFirstControlId +
         int(std::ranges::find(layout::kControls, &control) - layout::kControls.begin());
}

// The commands the window handles, by their ids: named apart from the members that hold the
// controls' handles. Above IDOK and IDCANCEL, which IsDialogMessage sends for Enter and Escape.
constexpr int kFileOpenId = 101;
constexpr int kFileExitId = 102;
constexpr int kConvertId = IdOf(layout::kCommand1);

COLORREF Colour(const layout::Rgb& colour) {
  return RGB(colour.Red, colour.Green, colour.Blue);
}

// No minimize or maximize box and no sizing border: the layout is fixed.
const DWORD kWindowStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;

// One brush for each colour the layout fills with, made on first use and kept for the run.
HBRUSH Brush(const layout::Rgb& colour) {
  static struct Brushes {
    std::map<COLORREF, HBRUSH> Made;
    ~Brushes() {
      for (const auto& [colour, brush] : Made) DeleteObject(brush);
    }
  } brushes;
  const auto [at, added] = brushes.Made.try_emplace(Colour(colour));
  if (added) at->second = CreateSolidBrush(at->first);
  return at->second;
}

[[noreturn]] void ThrowSystemError(const char* what) {
  throw TagError(kErrFileAccess, std::string(what) + " failed (system error " +
                                     std::to_string(GetLastError()) + ")");
}

HMENU CreateMainMenu() {
  const auto caption = [](const layout::MenuEntry& entry) {
    return WideText(layout::MarkedCaption(entry));
  };
  HMENU bar = CreateMenu();
  HMENU mnuFile = CreatePopupMenu();
  AppendMenuW(mnuFile, MF_STRING, kFileOpenId, caption(layout::kMnuFileOpen).c_str());
  AppendMenuW(mnuFile, MF_STRING, kFileExitId, caption(layout::kMnuFileExit).c_str());
  AppendMenuW(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(mnuFile),
              caption(layout::kMnuFile).c_str());
  return bar;
}

// A light grey face with a raised edge, sunk while pressed; a themed push button would ignore the
// colour.
void DrawButton(const DRAWITEMSTRUCT& item) {
  RECT r = item.rcItem;
  const bool pressed = item.itemState & ODS_SELECTED;
  FillRect(item.hDC, &r, Brush(*layout::kCommand1.Back));
  DrawEdge(item.hDC, &r, pressed ? EDGE_SUNKEN : EDGE_RAISED, BF_RECT);
  wchar_t text[32];
  const int n = GetWindowTextW(item.hwndItem, text, int(std::size(text)));
  RECT face = r;
  if (pressed) OffsetRect(&face, 1, 1);
  SetBkMode(item.hDC, TRANSPARENT);
  SetTextColor(item.hDC, GetSysColor(COLOR_BTNTEXT));
  DrawTextW(item.hDC, text, n, &face, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  if ((item.itemState & ODS_FOCUS) && !(item.itemState & ODS_NOFOCUSRECT)) {
    InflateRect(&r, -3, -3);
    DrawFocusRect(item.hDC, &r);
  }
}

}  // namespace

frmMain::frmMain(HINSTANCE instance) {
  // The manifest makes the program aware of each monitor's DPI, so the fixed layout is scaled
  // here, at the start and again when the window moves to a monitor of another DPI
  // (WM_DPICHANGED), instead of being stretched as a bitmap by Windows.
  if (HDC screen = GetDC(nullptr)) {
    dpi_ = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
  }

  WNDCLASSEXW window{};
  window.cbSize = sizeof window;
  window.lpfnWndProc = WindowProc;
  window.hInstance = instance;
  window.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(IDI_VELLUMAR));
  window.hIconSm = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(IDI_VELLUMAR),
                                                 IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                                 GetSystemMetrics(SM_CYSMICON), 0));
  window.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  window.lpszClassName = kWindowClass;
  WNDCLASSEXW panel = window;
  panel.lpfnWndProc = PanelProc;
  panel.hIcon = panel.hIconSm = nullptr;
  panel.hbrBackground = Brush(*layout::kFrame1.Back);
  panel.lpszClassName = kPanelClass;
  if (!RegisterClassExW(&window) || !RegisterClassExW(&panel)) ThrowSystemError("RegisterClassEx");

  RECT outer{0, 0, Scaled(layout::kClientWidth), Scaled(layout::kClientHeight)};
  AdjustWindowRectEx(&outer, kWindowStyle, TRUE, 0);
  if (!CreateWindowExW(0, kWindowClass, WideText(layout::kTitle).c_str(), kWindowStyle,
                       CW_USEDEFAULT, CW_USEDEFAULT, outer.right - outer.left,
                       outer.bottom - outer.top, nullptr, CreateMainMenu(), instance, this))
    ThrowSystemError("CreateWindowEx");
  dlgCommonDialog_.Owner = hWnd_;
  CreateControls(instance);
  hooks_ = MakeHooks();
  DragAcceptFiles(hWnd_, TRUE);
}

frmMain::~frmMain() {
  if (hWnd_) DestroyWindow(hWnd_);
  if (font_) DeleteObject(font_);
  if (picture_) DeleteObject(picture_);
}

int frmMain::Scaled(int pixels) const {
  return MulDiv(pixels, dpi_, 96);
}

HWND frmMain::Place(HWND parent, const wchar_t* cls, DWORD style, const layout::Control& entry) {
  const layout::Box& box = entry.Place;
  // Siblings overlap (the picture under the panel, Label1's last row over List1's border), so
  // each is clipped by those above it.
  HWND control = CreateWindowExW(
      0, cls, WideText(entry.Caption).c_str(), WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | style,
      Scaled(box.Left), Scaled(box.Top), Scaled(box.Width), Scaled(box.Height), parent,
      reinterpret_cast<HMENU>(INT_PTR(IdOf(entry))), GetModuleHandleW(nullptr), nullptr);
  if (!control) ThrowSystemError("CreateWindowEx");
  SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
  return control;
}

// The dialog font: 8 points of the font that Windows maps "MS Shell Dlg" to, at the DPI.
static HFONT DialogFont(int dpi) {
  return CreateFontW(-MulDiv(8, dpi, 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                     OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                     DEFAULT_PITCH | FF_DONTCARE, L"MS Shell Dlg");
}

void frmMain::ApplyDpi(int dpi, const RECT& suggested) {
  dpi_ = dpi;
  HFONT old = font_;
  font_ = DialogFont(dpi_);
  const std::pair<const layout::Control*, HWND> controls[] = {
      {&layout::kImage1, Image1},     {&layout::kFrame1, Frame1},
      {&layout::kLabel1, Label1},     {&layout::kList1, List1},
      {&layout::kCommand1, Command1}, {&layout::kProgressBar1, ProgressBar1},
      {&layout::kCheck2, Check2},     {&layout::kCheck1, Check1}};
  for (const auto& [control, hwnd] : controls) {
    const layout::Box& box = control->Place;
    MoveWindow(hwnd, Scaled(box.Left), Scaled(box.Top), Scaled(box.Width), Scaled(box.Height),
               TRUE);
    SendMessageW(hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(font_), TRUE);
  }
  if (old) DeleteObject(old);
  // Where Windows suggests, but sized so that the client area is the layout's, to the pixel: the
  // suggestion scales the old size and may round it otherwise.
  RECT outer{0, 0, Scaled(layout::kClientWidth), Scaled(layout::kClientHeight)};
  AdjustWindowRectExForDpi(&outer, kWindowStyle, TRUE, 0, UINT(dpi_));
  SetWindowPos(hWnd_, nullptr, suggested.left, suggested.top, outer.right - outer.left,
               outer.bottom - outer.top, SWP_NOZORDER | SWP_NOACTIVATE);
}

void frmMain::CreateControls(HINSTANCE instance) {
  font_ = DialogFont(dpi_);

  Frame1 = Place(hWnd_, kPanelClass, 0, layout::kFrame1);
  // Tab moves into the panel's controls as if they were the window's own.
  SetWindowLongPtrW(Frame1, GWL_EXSTYLE,
                    GetWindowLongPtrW(Frame1, GWL_EXSTYLE) | WS_EX_CONTROLPARENT);
  SetWindowLongPtrW(Frame1, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));

  // Below the panel, cut off by the client area; at a higher DPI stretched with the layout.
  Image1 = Place(hWnd_, WC_STATICW, SS_BITMAP | SS_REALSIZECONTROL, layout::kImage1);
  picture_ = static_cast<HBITMAP>(
      LoadImageW(instance, MAKEINTRESOURCEW(IDB_BACKGROUND), IMAGE_BITMAP, 0, 0, 0));
  SendMessageW(Image1, STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(picture_));
  SetWindowPos(Image1, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  const layout::Box& image = layout::kImage1.Place;
  MoveWindow(Image1, Scaled(image.Left), Scaled(image.Top), Scaled(image.Width),
             Scaled(image.Height), FALSE);

  // Created in the layout's tab order: the order of creation is the order Tab walks.
  Check2 = Place(Frame1, WC_BUTTONW, BS_AUTOCHECKBOX | WS_TABSTOP, layout::kCheck2);
  Check1 = Place(Frame1, WC_BUTTONW, BS_AUTOCHECKBOX | WS_TABSTOP, layout::kCheck1);
  ProgressBar1 = Place(Frame1, PROGRESS_CLASSW, 0, layout::kProgressBar1);
  List1 = Place(Frame1, WC_LISTBOXW, WS_BORDER | WS_VSCROLL | WS_TABSTOP | LBS_NOINTEGRALHEIGHT,
                layout::kList1);
  Command1 = Place(Frame1, WC_BUTTONW, BS_OWNERDRAW | WS_TABSTOP, layout::kCommand1);
  Label1 = Place(Frame1, WC_STATICW, SS_LEFT | SS_NOPREFIX, layout::kLabel1);

  // A themed check box draws its caption in the theme's colour whatever the panel asks for.
  for (HWND option : {Check2, Check1}) {
    SetWindowTheme(option, L"", L"");
    SendMessageW(option, BM_SETCHECK, BST_CHECKED, 0);
  }
  SendMessageW(ProgressBar1, PBM_SETRANGE32, 0, 100);
  SendMessageW(ProgressBar1, PBM_SETPOS, 0, 0);
  focus_ = Check2;
}

void frmMain::Show(int how) {
  ShowWindow(hWnd_, how);
  UpdateWindow(hWnd_);
  SetFocus(focus_);
}

WindowHooks frmMain::MakeHooks() {
  auto ask = [this](void (dlgCommonDialog::*show)()) {
    return [this, show](const FileQuestion& question) {
      dlgCommonDialog_.DialogTitle = WideText(question.Title);
      dlgCommonDialog_.Filter = WideText(question.Filter);
      (dlgCommonDialog_.*show)();
      return std::filesystem::path(dlgCommonDialog_.FileName);
    };
  };
  return {
      .ClearList = [this] { SendMessageW(List1, LB_RESETCONTENT, 0, 0); },
      .ListNames =
          [this](const std::vector<std::string>& names) {
            // One repaint for the whole list, however many materials the level has.
            SendMessageW(List1, WM_SETREDRAW, FALSE, 0);
            for (const std::string& name : names)
              SendMessageW(List1, LB_ADDSTRING, 0,
                           reinterpret_cast<LPARAM>(ListText(name).c_str()));
            SendMessageW(List1, WM_SETREDRAW, TRUE, 0);
            InvalidateRect(List1, nullptr, TRUE);
          },
      .AskOpen = ask(&dlgCommonDialog::ShowOpen),
      .AskSave = ask(&dlgCommonDialog::ShowSave),
      .DialogFile = [this] { return std::filesystem::path(dlgCommonDialog_.FileName); },
      .SetDialogFile =
          [this](const std::filesystem::path& file) { dlgCommonDialog_.FileName = file.wstring(); },
      .SaveType = [this] { return dlgCommonDialog_.FilterIndex; },
      .Options =
          [this] {
            return ExportOptions{
                .Normals = SendMessageW(Check1, BM_GETCHECK, 0, 0) == BST_CHECKED,
                .TexCoords = SendMessageW(Check2, BM_GETCHECK, 0, 0) == BST_CHECKED};
          },
      .SetProgressMaximum =
          [this](int32_t maximum) { SendMessageW(ProgressBar1, PBM_SETRANGE32, 0, maximum); },
      .SetProgress =
          [this](int32_t value) {
            SendMessageW(ProgressBar1, PBM_SETPOS, WPARAM(value), 0);
            UpdateWindow(ProgressBar1);
          },
      .ShowError =
          [this](const TagError& error) {
            MessageBoxW(hWnd_, WideText(ErrorBoxText(error)).c_str(), L"Vellumar",
                        MB_OK | MB_ICONERROR);
          },
  };
}

void frmMain::ExportObj() {
  vellumar::ExportObj(bsp_, hooks_);
}

void frmMain::LoadTag(const std::filesystem::path& tag) {
  // Absolute, as the dialog would give it, so that the dialog opens in its folder next time.
  std::error_code failed;
  const std::filesystem::path absolute = std::filesystem::absolute(tag, failed);
  vellumar::LoadTag(failed ? tag : absolute, bsp_, hooks_);
}

void frmMain::DropFiles(HDROP drop) {
  std::wstring first;
  // While a dialog or the error box is open over the window, they alone take input; a drop that
  // arrives then would start a second command inside the first.
  if (IsWindowEnabled(hWnd_) && DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0) > 0) {
    first.resize(DragQueryFileW(drop, 0, nullptr, 0));
    first.resize(DragQueryFileW(drop, 0, first.data(), UINT(first.size() + 1)));
  }
  DragFinish(drop);
  if (!first.empty()) LoadTag(first);
}

LRESULT CALLBACK frmMain::WindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* self = static_cast<frmMain*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    self->hWnd_ = hwnd;
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<frmMain*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  return self ? self->Handle(message, wparam, lparam)
              : DefWindowProcW(hwnd, message, wparam, lparam);
}

LRESULT CALLBACK frmMain::PanelProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* self = reinterpret_cast<frmMain*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (message) {
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORLISTBOX:
    case WM_DRAWITEM:
      return self->PaintPanelControl(message, wparam, lparam);
    case WM_COMMAND:
      // The panel only holds the controls; their commands are the window's.
      return SendMessageW(GetParent(hwnd), message, wparam, lparam);
    default:
      return DefWindowProcW(hwnd, message, wparam, lparam);
  }
}

LRESULT frmMain::PaintPanelControl(UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_DRAWITEM) {
    DrawButton(*reinterpret_cast<const DRAWITEMSTRUCT*>(lparam));
    return TRUE;
  }
  const int at = GetDlgCtrlID(reinterpret_cast<HWND>(lparam)) - kFirstControlId;
  // A control the layout gives no colours keeps the system's.
  if (at < 0 || at >= int(layout::kControls.size()) || !layout::kControls[at]->Back ||
      !layout::kControls[at]->Text)
    return DefWindowProcW(Frame1, message, wparam, lparam);
  const layout::Control& control = *layout::kControls[at];
  auto* dc = reinterpret_cast<HDC>(wparam);
  SetTextColor(dc, Colour(*control.Text));
  SetBkColor(dc, Colour(*control.Back));
  return reinterpret_cast<LRESULT>(Brush(*control.Back));
}

LRESULT frmMain::Handle(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_COMMAND:
      switch (LOWORD(wparam)) {
        case kFileOpenId:
          OpenTag(bsp_, hooks_);
          return 0;
        case kFileExitId:
          DestroyWindow(hWnd_);
          return 0;
        case kConvertId:
          if (HIWORD(wparam) == BN_CLICKED) ExportObj();
          return 0;
        case IDOK:
          // Enter, from IsDialogMessage: the window has no default button, so it presses
          // Convert! only while that has the focus, as Space does.
          if (GetFocus() == Command1) ExportObj();
          return 0;
      }
      break;
    case WM_DROPFILES:
      DropFiles(reinterpret_cast<HDROP>(wparam));
      return 0;
    case WM_DPICHANGED:
      ApplyDpi(HIWORD(wparam), *reinterpret_cast<const RECT*>(lparam));
      return 0;
    case WM_ACTIVATE:
      // The focus goes back to the control that had it before a dialog or another program.
      if (LOWORD(wparam) == WA_INACTIVE) {
        if (HWND focus = GetFocus(); focus && IsChild(hWnd_, focus)) focus_ = focus;
      } else if (focus_) {
        SetFocus(focus_);
      }
      return 0;
    case WM_DESTROY:
      hWnd_ = nullptr;
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(hWnd_, message, wparam, lparam);
}

}  // namespace vellumar
