// The structure BSP loader: walks a scenario_structure_bsp tag and finds, for every material of
// every section, its name, its vertex run and its face records.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tagread.h"

namespace vellumar {

// What a load leaves for the exporter and the window. Tables indexed by section hold one entry
// per section; the tables indexed [section][k] hold one entry per material of that section, k
// counting from 0 within it. MaterialName counts all materials of all sections together
// (the running material index), section 0's first.
struct LoadedBsp {
  TagBytes Bytes;              // the file the offsets below point into
  std::filesystem::path Path;  // where Bytes were read from; empty when given as bytes
  int32_t SectionCount = 0;
  std::vector<int32_t> SectionMaterialCount;
  std::vector<std::string> MaterialName;  // raw name bytes, as they go into the OBJ
  std::vector<std::vector<int32_t>> VertexCount;
  std::vector<std::vector<int64_t>> VertexDataOffset;
  std::vector<std::vector<int64_t>> FaceDataOffset;
  std::vector<std::vector<int32_t>> FaceDataBytes;
};

// Walks the tag held in bytes. All or nothing: the result is complete or a TagError is thrown.
LoadedBsp LoadBsp(TagBytes bytes);

// Reads the file at path and walks it.
LoadedBsp LoadBspFile(const std::filesystem::path& path);

// The group name of a material's name text: control bytes and spaces become "_", and only what
// follows the last backslash is kept. An empty text fails with kErrOutOfRange.
std::string ExtractMaterialName(const std::string& name_text, int64_t offset);

}  // namespace vellumar
