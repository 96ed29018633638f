// The Windows window's real child windows, menu and tab order against the layout both windows are
// built from. Boxes are the layout's pixels scaled by the system's DPI, as the window scales them;
// colours are the window's answers to its controls' requests for them, and the button's face as
// the window draws it. The window needs a display: the checks windows.window.dpi.* run this under
// wine and Xvfb at three DPIs, rather than ctest on its own.
#include <gtest/gtest.h>
#include <windows.h>

#include <commctrl.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "frmmain.h"
#include "layout.h"
#include "wintext.h"

namespace {

using vellumar::frmMain;
namespace layout = vellumar::layout;

// One window for all the tests, made as the program makes it: a process registers the window's
// classes once. A window that cannot be made fails each test with the reason.
const frmMain& Window() {
  static const frmMain window([] {
    const INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&controls);
    return GetModuleHandleW(nullptr);
  }());
  return window;
}

class WindowLayout : public testing::Test {
 protected:
  int Scaled(int pixels) const { return MulDiv(pixels, dpi_, 96); }

  // The child window of a control of the layout, found by its id under its parent.
  HWND Find(const layout::Control& control) const {
    HWND parent = frm_.Handle();
    if (control.Parent != layout::kWindow) {
      const auto at = std::ranges::find(layout::kControls, control.Parent, &layout::Control::Name);
      parent = Find(**at);
    }
    const auto index = std::ranges::find(layout::kControls, &control) - layout::kControls.begin();
    return GetDlgItem(parent, frmMain::kFirstControlId + int(index));
  }

  static std::optional<layout::Rgb> Rgb(COLORREF colour) {
    return layout::Rgb{GetRValue(colour), GetGValue(colour), GetBValue(colour)};
  }

  const frmMain& frm_ = Window();
  int dpi_ = [] {
    HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    return dpi;
  }();
};

TEST_F(WindowLayout, EveryControlHasItsBoxAndCaption) {
  RECT client;
  GetClientRect(frm_.Handle(), &client);
  EXPECT_EQ(client.right, Scaled(layout::kClientWidth));
  EXPECT_EQ(client.bottom, Scaled(layout::kClientHeight));
  wchar_t text[64];
  GetWindowTextW(frm_.Handle(), text, int(std::size(text)));
  EXPECT_EQ(text, vellumar::WideText(layout::kTitle));

  for (const layout::Control* control : layout::kControls) {
    SCOPED_TRACE(std::string(control->Name));
    HWND hwnd = Find(*control);
    ASSERT_TRUE(hwnd);
    RECT r;
    GetWindowRect(hwnd, &r);
    MapWindowPoints(nullptr, GetParent(hwnd), reinterpret_cast<POINT*>(&r), 2);
    const layout::Box& box = control->Place;
    EXPECT_EQ(r.left, Scaled(box.Left));
    EXPECT_EQ(r.top, Scaled(box.Top));
    EXPECT_EQ(r.right - r.left, Scaled(box.Width));
    EXPECT_EQ(r.bottom - r.top, Scaled(box.Height));
    GetWindowTextW(hwnd, text, int(std::size(text)));
    EXPECT_EQ(text, vellumar::WideText(control->Caption));
    EXPECT_EQ((GetWindowLongW(hwnd, GWL_STYLE) & WS_TABSTOP) != 0, layout::TakesFocus(*control));
  }
}

// Moved to a monitor of another DPI, the window lays its controls out again at that DPI, with a
// font of that size, and back again on the way back.
TEST_F(WindowLayout, AnotherMonitorsDpiScalesTheLayoutAgain) {
  HWND window = frm_.Handle();
  RECT place;
  GetWindowRect(window, &place);
  const auto font_height = [&] {
    LOGFONTW font{};
    GetObjectW(reinterpret_cast<HFONT>(SendMessageW(Find(layout::kList1), WM_GETFONT, 0, 0)),
               sizeof font, &font);
    return font.lfHeight;
  };
  for (const int dpi : {dpi_ * 2, dpi_ * 3 / 2, dpi_}) {
    SCOPED_TRACE(dpi);
    SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&place));
    for (const layout::Control* control : layout::kControls) {
      SCOPED_TRACE(std::string(control->Name));
      RECT r;
      GetWindowRect(Find(*control), &r);
      MapWindowPoints(nullptr, GetParent(Find(*control)), reinterpret_cast<POINT*>(&r), 2);
      const layout::Box& box = control->Place;
      EXPECT_EQ(r.left, MulDiv(box.Left, dpi, 96));
      EXPECT_EQ(r.top, MulDiv(box.Top, dpi, 96));
      EXPECT_EQ(r.right - r.left, MulDiv(box.Width, dpi, 96));
      EXPECT_EQ(r.bottom - r.top, MulDiv(box.Height, dpi, 96));
    }
    EXPECT_EQ(font_height(), -MulDiv(8, dpi, 72));
  }
}

TEST_F(WindowLayout, EveryControlHasItsColours) {
  HWND panel = Find(layout::kFrame1);
  LOGBRUSH brush;
  GetObjectW(reinterpret_cast<HBRUSH>(GetClassLongPtrW(panel, GCLP_HBRBACKGROUND)), sizeof brush,
             &brush);
  EXPECT_EQ(Rgb(brush.lbColor), layout::kFrame1.Back);

  HDC dc = CreateCompatibleDC(nullptr);
  for (const layout::Control* control :
       {&layout::kLabel1, &layout::kList1, &layout::kCheck2, &layout::kCheck1}) {
    SCOPED_TRACE(std::string(control->Name));
    SetTextColor(dc, RGB(1, 2, 3));
    SetBkColor(dc, RGB(4, 5, 6));
    const UINT message =
        control->Kind == layout::ControlKind::List ? WM_CTLCOLORLISTBOX : WM_CTLCOLORSTATIC;
    const auto filled = reinterpret_cast<HBRUSH>(SendMessageW(
        panel, message, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(Find(*control))));
    EXPECT_EQ(Rgb(GetTextColor(dc)), control->Text);
    EXPECT_EQ(Rgb(GetBkColor(dc)), control->Back);
    ASSERT_TRUE(GetObjectW(filled, sizeof brush, &brush));
    EXPECT_EQ(Rgb(brush.lbColor), control->Back);
  }

  // The button's face, inside its edge, where no caption lies.
  const layout::Box& box = layout::kCommand1.Place;
  HDC screen = GetDC(nullptr);
  HBITMAP bitmap = CreateCompatibleBitmap(screen, Scaled(box.Width), Scaled(box.Height));
  ReleaseDC(nullptr, screen);
  HGDIOBJ old = SelectObject(dc, bitmap);
  DRAWITEMSTRUCT item{};
  item.CtlType = ODT_BUTTON;
  item.CtlID = UINT(GetDlgCtrlID(Find(layout::kCommand1)));
  item.itemAction = ODA_DRAWENTIRE;
  item.hwndItem = Find(layout::kCommand1);
  item.hDC = dc;
  item.rcItem = {0, 0, Scaled(box.Width), Scaled(box.Height)};
  SendMessageW(panel, WM_DRAWITEM, item.CtlID, reinterpret_cast<LPARAM>(&item));
  EXPECT_EQ(Rgb(GetPixel(dc, 3, 3)), layout::kCommand1.Back);
  SelectObject(dc, old);
  DeleteObject(bitmap);
  DeleteDC(dc);
}

// Tab walks the controls that take the focus in the order of their tab index, from Check2 round
// to Check2.
TEST_F(WindowLayout, TabWalksTheLayoutsOrder) {
  std::vector<const layout::Control*> order;
  std::ranges::copy_if(layout::kControls, std::back_inserter(order),
                       [](const layout::Control* control) { return layout::TakesFocus(*control); });
  std::ranges::sort(order, {}, &layout::Control::TabIndex);
  ASSERT_FALSE(order.empty());
  HWND at = Find(*order.front());
  for (size_t i = 1; i <= order.size(); ++i) {
    at = GetNextDlgTabItem(frm_.Handle(), at, FALSE);
    EXPECT_EQ(at, Find(*order[i % order.size()])) << order[i % order.size()]->Name;
  }
}

TEST_F(WindowLayout, TheMenuHasItsCaptions) {
  HMENU bar = GetMenu(frm_.Handle());
  ASSERT_EQ(GetMenuItemCount(bar), 1);
  HMENU file = GetSubMenu(bar, 0);
  ASSERT_EQ(GetMenuItemCount(file), 2);
  const struct {
    HMENU menu;
    int position;
    const layout::MenuEntry& entry;
  } entries[] = {
      {bar, 0, layout::kMnuFile}, {file, 0, layout::kMnuFileOpen}, {file, 1, layout::kMnuFileExit}};
  for (const auto& e : entries) {
    wchar_t text[64];
    GetMenuStringW(e.menu, UINT(e.position), text, int(std::size(text)), MF_BYPOSITION);
    EXPECT_EQ(text, vellumar::WideText(layout::MarkedCaption(e.entry)));
  }
}

}  // namespace
