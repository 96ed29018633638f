// OBJ export: the text of a loaded structure BSP, one group per material, and its safe write.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bsp.h"
#include "exportcore.h"
#include "platform.h"

namespace vellumar {

// The whole OBJ text, held as pieces in file order.
struct ObjText {
  std::vector<std::string_view> Pieces;
  std::vector<PageBuffer> Storage;  // what Pieces point into

  size_t Size() const;
  std::string ToString() const;
};

// Builds the text (options.Format aside). Nothing is partial: any value that cannot be read or
// written fails the whole export with a TagError naming the section, material, record and offset.
ObjText BuildObjText(const LoadedBsp& bsp, const ExportOptions& options,
                     const SectionProgress& progress = {});

// The output name for a chosen name: ".obj" is appended unless the name already ends in it,
// in any mix of cases.
std::filesystem::path ObjFileName(const std::filesystem::path& chosen);

// The material library's file name for an OBJ path: the OBJ's file name with ".obj" (in any mix
// of cases) replaced by ".mtl", and spaces, control bytes and backslashes as "_", because no one
// way of writing them in a "mtllib" line is read alike by all OBJ readers. Other bytes, 128 to
// 255 too, are kept.
std::filesystem::path MtlFileName(const std::filesystem::path& obj);

// The material library: a "newmtl" for each distinct material name in the order first seen, each
// with a diffuse colour that follows from the name alone, and plain statements every reader knows.
std::string BuildMtlText(const LoadedBsp& bsp);

// Writes the text to a temporary file beside path and renames it over path, so an existing file
// is either wholly replaced or left as it was (SafeSave). Failures are kErrFileAccess with the
// system's reason.
void WriteObjFile(const std::filesystem::path& path, const ObjText& text);

// The same file as WriteObjFile(path, BuildObjText(bsp, options, progress)), written as it is
// built instead of held in memory whole: each stretch goes to its place in the temporary file as
// soon as it is ready, so the text may be far larger than memory. A text that cannot fit on the
// disk even at its shortest is refused before anything is written.
// With options.MaterialLibrary, the library is written beside path in the same way, after the
// OBJ's temporary file is made, and the two are put in place as one (SafeSave::CommitWith): any
// failure leaves both files as they were.
void ExportObjFile(const LoadedBsp& bsp, const ExportOptions& options,
                   const std::filesystem::path& path, const SectionProgress& progress = {});

// Throws the first error that writing the text to a file would meet before its first write: it
// reads every record and value as the writers do, calling progress as each section's values are
// read. What a window checks before it asks where to save.
void CheckObjText(const LoadedBsp& bsp, const ExportOptions& options,
                  const SectionProgress& progress = {});

// The same text as BuildObjText, written in order to an open descriptor (kStandardOutput) as it
// is built, with no more in memory than ExportObjFile holds. Every value is read before the first
// byte is written, so a tag that fails writes nothing; after that only a write can fail, which
// is kErrFileAccess naming `name` and the system's reason.
void ExportObjToFd(const LoadedBsp& bsp, const ExportOptions& options, int fd,
                   const std::string& name, const SectionProgress& progress = {});

}  // namespace vellumar
