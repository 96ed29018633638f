// The main window as both windows build it: the client area, every control's box on its parent,
// its colours, caption and place in the tab order, and the menu with its access keys. No toolkit
// here; each window turns these values into its own controls, and the tests hold each window's
// real controls to them. Boxes are pixels at 96 DPI, the size the layout was drawn for; a window
// on a screen of another DPI scales them itself.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vellumar::layout {

struct Rgb {
  uint8_t Red, Green, Blue;
  bool operator==(const Rgb&) const = default;
};

struct Box {
  int Left, Top, Width, Height;
  bool operator==(const Box&) const = default;
};

enum class ControlKind { Picture, Panel, Label, List, Button, ProgressBar, CheckBox };

struct Control {
  std::string_view Name;  // the control's object name in both windows
  ControlKind Kind;
  std::string_view Parent;  // kWindow for the client area
  Box Place;
  std::string_view Caption = {};  // none where empty; no control has an access key
  int TabIndex = -1;              // -1: outside the tab order
  std::optional<Rgb> Back = {};   // the platform's own where empty
  std::optional<Rgb> Text = {};
};

struct MenuEntry {
  std::string_view Name;
  std::string_view Parent;  // empty for the menu bar
  std::string_view Caption;
  char AccessKey;  // a letter of the caption, matched whatever its case
};

inline constexpr std::string_view kWindow = "frmMain";
inline constexpr std::string_view kTitle = "Vellumar";
// The client area is smaller than the picture and the panel, which it cuts off.
inline constexpr int kClientWidth = 239;
inline constexpr int kClientHeight = 377;

inline constexpr Rgb kBlack{0, 0, 0};
inline constexpr Rgb kCaptionBlue{128, 128, 255};
inline constexpr Rgb kNavy{0, 0, 128};
inline constexpr Rgb kWhite{255, 255, 255};
inline constexpr Rgb kLightGrey{192, 192, 192};

inline constexpr Control kImage1{
    .Name = "Image1", .Kind = ControlKind::Picture, .Parent = kWindow, .Place = {0, 0, 240, 380}};
inline constexpr Control kFrame1{.Name = "Frame1",
                                 .Kind = ControlKind::Panel,
                                 .Parent = kWindow,
                                 .Place = {0, 160, 241, 193},
                                 .TabIndex = 0,
                                 .Back = kBlack};
inline constexpr Control kLabel1{.Name = "Label1",
                                 .Kind = ControlKind::Label,
                                 .Parent = "Frame1",
                                 .Place = {8, 0, 105, 17},
                                 .Caption = "Material List",
                                 .TabIndex = 6,
                                 .Back = kBlack,
                                 .Text = kCaptionBlue};
inline constexpr Control kList1{.Name = "List1",
                                .Kind = ControlKind::List,
                                .Parent = "Frame1",
                                .Place = {8, 16, 225, 108},
                                .TabIndex = 4,
                                .Back = kNavy,
                                .Text = kWhite};
inline constexpr Control kCommand1{.Name = "Command1",
                                   .Kind = ControlKind::Button,
                                   .Parent = "Frame1",
                                   .Place = {8, 128, 73, 17},
                                   .Caption = "Convert!",
                                   .TabIndex = 5,
                                   .Back = kLightGrey};
inline constexpr Control kProgressBar1{.Name = "ProgressBar1",
                                       .Kind = ControlKind::ProgressBar,
                                       .Parent = "Frame1",
                                       .Place = {88, 128, 145, 17},
                                       .TabIndex = 3};
inline constexpr Control kCheck2{.Name = "Check2",
                                 .Kind = ControlKind::CheckBox,
                                 .Parent = "Frame1",
                                 .Place = {8, 152, 145, 17},
                                 .Caption = "Export Texture Coords",
                                 .TabIndex = 1,
                                 .Back = kBlack,
                                 .Text = kCaptionBlue};
inline constexpr Control kCheck1{.Name = "Check1",
                                 .Kind = ControlKind::CheckBox,
                                 .Parent = "Frame1",
                                 .Place = {8, 168, 129, 17},
                                 .Caption = "Export Normals",
                                 .TabIndex = 2,
                                 .Back = kBlack,
                                 .Text = kCaptionBlue};

inline constexpr std::array<const Control*, 8> kControls{
    &kImage1, &kFrame1, &kLabel1, &kList1, &kCommand1, &kProgressBar1, &kCheck2, &kCheck1};

inline constexpr MenuEntry kMnuFile{"mnuFile", "", "File", 'F'};
inline constexpr MenuEntry kMnuFileOpen{"mnuFileOpen", "mnuFile", "Open...", 'O'};
inline constexpr MenuEntry kMnuFileExit{"mnuFileExit", "mnuFile", "Exit", 'X'};

inline constexpr std::array<const MenuEntry*, 3> kMenu{&kMnuFile, &kMnuFileOpen, &kMnuFileExit};

// The panel, the label, the progress bar and the picture never take the focus.
constexpr bool TakesFocus(const Control& control) {
  return control.Kind == ControlKind::List || control.Kind == ControlKind::Button ||
         control.Kind == ControlKind::CheckBox;
}

// The caption with "&" before its access key, the form both toolkits take: "E&xit".
std::string MarkedCaption(const MenuEntry& entry);

}  // namespace vellumar::layout
