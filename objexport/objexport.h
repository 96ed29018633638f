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

struct ObjOptions {
  bool Normals = true;    // "vn" lines
  bool TexCoords = true;  // "vt" lines
  unsigned Threads = 0;   // threads that write the text; 0: one per core. The text is the same.
  // When set, the OBJ names a material library: the text begins "mtllib" with this file name, and
  // each group line is followed by "usemtl" and the group's material name (MtlName). ExportObjFile
  // writes the file (BuildMtlText) beside the OBJ; MtlFileName gives the name for an OBJ.
  std::filesystem::path MaterialLibrary = {};
};

// The whole OBJ text, held as pieces in file order.
struct ObjText {
  std::vector<std::string_view> Pieces;
  std::vector<PageBuffer> Storage;  // what Pieces point into

  size_t Size() const;
  std::string ToString() const;
};

// Called with the section number (from 0) as each section begins, on the calling thread.
using ObjProgress = SectionProgress;

// Builds the text. Nothing is partial: any value that cannot be read or written fails the whole
// export with a TagError naming the section, material, record and offset.
ObjText BuildObjText(const LoadedBsp& bsp, const ObjOptions& options,
                     const ObjProgress& progress = {});

// Throws the error that writing the text to a file would meet first, in the order BuildObjText
// meets them, without writing or holding any of it: a record outside the file, more vertices than
// an OBJ can number, then the first value that has no text. For a window that checks a tag before
// it asks where to save it; progress is called as each section's records are checked.
void CheckObjText(const LoadedBsp& bsp, const ObjOptions& options,
                  const ObjProgress& progress = {});

// The output name for a chosen name: ".obj" is appended unless the name already ends in it,
// in any mix of cases.
std::filesystem::path ObjFileName(const std::filesystem::path& chosen);

// The material library's file name for an OBJ path: the OBJ's file name with ".obj" (in any mix
// of cases) replaced by ".mtl", and spaces, control bytes and backslashes as "_", because no one
// way of writing them in a "mtllib" line is read alike by all OBJ readers. Other bytes, 128 to
// 255 too, are kept.
std::filesystem::path MtlFileName(const std::filesystem::path& obj);

// The name a group's material goes by in "usemtl" and "newmtl" lines: the group's own name, or
// "_" for an empty one, which readers take for no material at all.
std::string_view MtlName(const std::string& group);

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
// OBJ's temporary file is made, and renamed into place just before the OBJ, so that the OBJ never
// names a library that is not there. Any failure up to then leaves both files as they were; only
// the OBJ's own rename failing leaves the new library beside the old OBJ.
void ExportObjFile(const LoadedBsp& bsp, const ObjOptions& options,
                   const std::filesystem::path& path, const ObjProgress& progress = {});

// The same text as BuildObjText, written in order to an open descriptor (kStandardOutput) as it
// is built, with no more in memory than ExportObjFile holds. Every value is read before the first
// byte is written, so a tag that fails writes nothing; after that only a write can fail, which
// is kErrFileAccess naming `name` and the system's reason.
void ExportObjToFd(const LoadedBsp& bsp, const ObjOptions& options, int fd, const std::string& name,
                   const ObjProgress& progress = {});

}  // namespace vellumar
