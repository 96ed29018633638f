// What a user chooses of an export, the same in every front end: the parts it holds and the
// format.
#pragma once

#include <filesystem>

namespace vellumar {

// kGltf is the GLB's glTF as text: its JSON in one file and its data in a .bin beside it.
enum class ExportFormat { kObj, kGlb, kGltf };

struct ExportOptions {
  bool Normals = true;    // OBJ "vn" lines; GLB NORMAL, for each material whose normals all have
                          // a length
  bool TexCoords = true;  // OBJ "vt" lines; GLB TEXCOORD_0
  ExportFormat Format = ExportFormat::kObj;  // for the calls that take either format
  // OBJ only. When set, the OBJ names a material library: the text begins "mtllib" with this
  // file name, and each group line is followed by "usemtl" and the group's MtlName. A user asks
  // for the library and Export names it (MtlFileName) and writes it (BuildMtlText) beside the OBJ.
  std::filesystem::path MaterialLibrary = {};
};

}  // namespace vellumar
