// What the Windows window makes of texts and names before it passes them to the system: the file
// types in the common dialogs' form, UTF-8 messages and code page 1252 names in UTF-16, and the
// output name of a wide path. Runs under wine; needs no display.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "commondialog.h"
#include "convert.h"
#include "steps.h"
#include "wintext.h"

namespace {

using namespace std::string_literals;

TEST(CommonDialogFilter, PairsEndInNulsAndTheListInOneMore) {
  const struct {
    std::wstring filter;
    std::wstring form;  // the list's own last NUL is the one after the string's end
  } cases[] = {
      {L"", L""},
      {L"Structure BSP Tags (*.scenario_structure_bsp)|*.scenario_structure_bsp",
       L"Structure BSP Tags (*.scenario_structure_bsp)\0*.scenario_structure_bsp\0"s},
      {L"Wavefront Object (*.obj*)|*.obj*", L"Wavefront Object (*.obj*)\0*.obj*\0"s},
      {L"Tags|*.a;*.b|All files|*.*", L"Tags\0*.a;*.b\0All files\0*.*\0"s},
      {L"Tags|*.a|Left without a pattern", L"Tags\0*.a\0"s},
      {L"Tags|", L"Tags\0\0"s},
  };
  for (const auto& c : cases) EXPECT_EQ(vellumar::CommonDialogFilter(c.filter), c.form) << c.filter;
}

// The texts the shared steps ask with reach the dialog as they are.
TEST(CommonDialogFilter, TheStepsQuestionsInTheirWin32Form) {
  EXPECT_EQ(vellumar::CommonDialogFilter(vellumar::WideText(vellumar::SaveMeshQuestion().Filter)),
            L"Wavefront Object (*.obj*)\0*.obj*\0glTF Binary (*.glb)\0*.glb\0glTF "
            L"(*.gltf)\0*.gltf\0"s);
  EXPECT_EQ(vellumar::WideText(vellumar::OpenTagQuestion().Title), L"Open BSP Tag");
}

TEST(WideText, Utf8ToUtf16) {
  const struct {
    std::string utf8;
    std::wstring wide;
  } cases[] = {
      {"", L""},
      {"Error 53: C:\\levels\\a.scenario_structure_bsp",
       L"Error 53: C:\\levels\\a.scenario_structure_bsp"},
      {"M\xC3\xB6"
       "bel \xE2\x82\xAC",
       L"M\u00F6bel \u20AC"},
      {"\xF0\x9F\x8E\xAE", L"\xD83C\xDFAE"},  // beyond the BMP: a surrogate pair
      {"a\xFF"
       "b",
       L"a\uFFFD"
       "b"},  // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(vellumar::WideText(c.utf8), c.wide);
}

// Windows' own 1252 conversion would turn the five unassigned bytes into control characters.
TEST(ListText, CodePage1252AsTheQtWindowShowsIt) {
  EXPECT_EQ(vellumar::ListText("caf\xE9_\x80uro\x81\x9F"), L"caf\u00E9_\u20ACuro\uFFFD\u0178");
}

TEST(OutputFileName, WidePathsKeepEveryCharacter) {
  const struct {
    std::wstring chosen;
    std::wstring written;
  } cases[] = {
      {L"C:\\M\u00F6bel\\mesh", L"C:\\M\u00F6bel\\mesh.obj"},
      {L"C:\\M\u00F6bel\\MESH.OBJ", L"C:\\M\u00F6bel\\MESH.OBJ"},
      {L"Z:\\tmp\\\xD83C\xDFAE.oBj", L"Z:\\tmp\\\xD83C\xDFAE.oBj"},
      {L"\\\\server\\share\\level.obj.bak", L"\\\\server\\share\\level.obj.bak.obj"},
      {L"C:\\out\\.obj", L"C:\\out\\.obj"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(
        vellumar::OutputFileName(std::filesystem::path(c.chosen), vellumar::ExportFormat::kObj)
            .wstring(),
        c.written);
}

}  // namespace
