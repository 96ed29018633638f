#include "steps.h"

#include <span>
#include <string>

namespace vellumar {

namespace {

// A failed command must not take the window with it. Nothing is left half-done: a load replaces
// the loaded tag only when it has succeeded, and an export writes its file whole or not at all.
template <typename Command>
void RunCommand(const WindowHooks& window, const Command& command) {
  try {
    command();
  } catch (const TagError& error) {
    window.ShowError(error);
  } catch (...) {
    // What the core never throws on purpose still ends in the box, not in the window's end.
    std::string description;
    const int number = CaughtError(description);
    window.ShowError(TagError(number, description));
  }
}

// The tables replace the loaded ones only once the whole load has succeeded.
void LoadAndList(const std::filesystem::path& tag, std::optional<LoadedBsp>& loaded,
                 const WindowHooks& window) {
  loaded = LoadBspFile(tag);
  window.ListNames(loaded->MaterialName);
}

// A load that ends without a new tag leaves the window as the tag still loaded had it: its names
// in the list and the dialog's file as it was, or Convert! would save that tag's geometry under
// the name of the file that failed.
template <typename Load>
void KeepLoadedUnlessNew(std::optional<LoadedBsp>& loaded, const WindowHooks& window,
                         const Load& load) {
  const std::filesystem::path kept = window.DialogFile();
  const auto restore = [&] {
    window.SetDialogFile(kept);
    window.ClearList();
    if (loaded) window.ListNames(loaded->MaterialName);
  };
  try {
    if (!load()) restore();
  } catch (...) {
    restore();
    throw;
  }
}

}  // namespace

FileQuestion OpenTagQuestion() {
  return {"Open BSP Tag", "Structure BSP Tags (*.scenario_structure_bsp)|*.scenario_structure_bsp"};
}

FileQuestion SaveMeshQuestion() {
  FileQuestion question{"Save Mesh", ""};
  for (const FormatRow& row : Formats()) {
    if (!question.Filter.empty()) question.Filter += '|';
    question.Filter +=
        std::string(row.label) + " (" + std::string(row.pattern) + ")|" + std::string(row.pattern);
  }
  return question;
}

void OpenTag(std::optional<LoadedBsp>& loaded, const WindowHooks& window) {
  RunCommand(window, [&] {
    KeepLoadedUnlessNew(loaded, window, [&] {
      // Emptied before the dialog opens, and listed again once it has closed without a new tag.
      window.ClearList();
      const std::filesystem::path tag = window.AskOpen(OpenTagQuestion());
      if (tag.empty()) return false;
      LoadAndList(tag, loaded, window);
      return true;
    });
  });
}

void LoadTag(const std::filesystem::path& tag, std::optional<LoadedBsp>& loaded,
             const WindowHooks& window) {
  RunCommand(window, [&] {
    KeepLoadedUnlessNew(loaded, window, [&] {
      window.ClearList();
      LoadAndList(tag, loaded, window);
      window.SetDialogFile(tag);
      return true;
    });
  });
}

void ExportObj(const std::optional<LoadedBsp>& loaded, const WindowHooks& window) {
  if (!loaded) return;
  RunCommand(window, [&] {
    ExportOptions options = window.Options();
    const auto progress = [&](int32_t section) { window.SetProgress(section + 1); };
    window.SetProgressMaximum(loaded->SectionCount);
    // A damaged tag is reported before the user is asked where to save it: every check that
    // does not depend on the format. What only the chosen format refuses (a name glTF cannot
    // hold, a GLB past its 4 GiB limit, more vertices than an OBJ can number) comes right after
    // the dialog, before any file is touched. Nothing is held for after the dialog: the file is
    // written as the converter writes it, a few pieces at a time, so a level whose output
    // exceeds memory converts here too.
    CheckRecords(*loaded, options, progress);
    const std::filesystem::path chosen = window.AskSave(SaveMeshQuestion());
    if (chosen.empty()) return;
    options.Format = ChosenFormat(chosen, window.SaveType());
    Export(*loaded, options, false, ExportTarget::File(OutputFileName(chosen, options.Format)),
           progress);
  });
}

ExportFormat ChosenFormat(const std::filesystem::path& chosen, int type) {
  if (const std::optional<ExportFormat> named = FormatOfName(chosen)) return *named;
  const std::span<const FormatRow> formats = Formats();
  if (type >= 1 && size_t(type) <= formats.size()) return formats[size_t(type) - 1].format;
  return ExportFormat::kObj;
}

std::string ErrorBoxText(const TagError& error) {
  return "Error " + std::to_string(error.Number()) + ": " + error.Description();
}

}  // namespace vellumar
