// What File > Open... and Convert! do, in which order, and what an error leaves behind, the same
// in every window. A window passes the steps its controls and its dialog as callbacks, WindowHooks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bsp.h"
#include "convert.h"
#include "tagerror.h"

namespace vellumar {

// What the file dialog is asked for: its title and its file types as "description|pattern"
// pairs joined by "|". A cancel is no error: the dialog answers with an empty path.
struct FileQuestion {
  const char* Title;
  std::string Filter;
};

FileQuestion OpenTagQuestion();
// A file type for each format of the table (Formats()), in its order: "LABEL (PATTERN)|PATTERN".
FileQuestion SaveMeshQuestion();

// The window as the steps see it. Every hook must be set.
struct WindowHooks {
  std::function<void()> ClearList;
  // The names as raw bytes; the window shows them through Windows1252Text.
  std::function<void(const std::vector<std::string>& names)> ListNames;
  // The window's one dialog, which keeps the last file between uses; an empty path is a cancel.
  std::function<std::filesystem::path(const FileQuestion& question)> AskOpen;
  std::function<std::filesystem::path(const FileQuestion& question)> AskSave;
  // The file the dialog keeps, which it opens on and proposes next time, and a way to set it.
  std::function<std::filesystem::path()> DialogFile;
  std::function<void(const std::filesystem::path& file)> SetDialogFile;
  // The file type chosen in the last save dialog, from 1 in the question's order.
  std::function<int()> SaveType;
  // The ticks of Check1 (normals) and Check2 (texture coordinates); the format is the dialog's.
  std::function<ExportOptions()> Options;
  std::function<void(int32_t maximum)> SetProgressMaximum;
  // Shows value on the bar at once: the export runs on the window's thread and lets no paint
  // through on its own.
  std::function<void(int32_t value)> SetProgress;
  // Returns once the user has acknowledged the box.
  std::function<void(const TagError& error)> ShowError;
};

// File > Open...: empties the list, asks for a tag, loads it into loaded and lists its materials.
// An open that ends without a new tag (cancelled, or failed with its error shown) keeps the tag
// loaded before for Convert!, lists its names again and puts back the dialog's file, so that
// Save Mesh proposes what it proposed for that tag.
void OpenTag(std::optional<LoadedBsp>& loaded, const WindowHooks& window);

// The same for a tag the window was given without its dialog (at start, or dropped on it); the
// dialog keeps it once it has loaded.
void LoadTag(const std::filesystem::path& tag, std::optional<LoadedBsp>& loaded,
             const WindowHooks& window);

// Convert!: nothing without a loaded tag. Otherwise checks every value with the bar moving section
// by section (CheckRecords: what every format refuses alike), asks where to save, checks what only
// the chosen format refuses before any file is touched, and writes the file there as
// vellumar-convert does with the bar moving again: an OBJ, a GLB or a glTF and its .bin, chosen by
// the file type or by a name ending in ".obj", ".glb" or ".gltf", its extension appended as
// OutputFileName does. Any failure is shown and leaves no file behind.
void ExportObj(const std::optional<LoadedBsp>& loaded, const WindowHooks& window);

// The format a save dialog's answer picks: a name ending in ".obj", ".glb" or ".gltf" (in any
// case) by itself, any other by the chosen file type, numbered from 1 in SaveMeshQuestion's
// order.
ExportFormat ChosenFormat(const std::filesystem::path& chosen, int type);

// The error box's text: "Error N: description", UTF-8.
std::string ErrorBoxText(const TagError& error);

}  // namespace vellumar
