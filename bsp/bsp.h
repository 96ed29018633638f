// The structure BSP loader: walks a scenario_structure_bsp tag and finds, for every material of
// every section, its name, its vertex run and its face records.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tagread.h"

namespace vellumar {

// ---- The tag's layout: where the fields the loader and the export read lie. Offsets in the file
// end in "At"; offsets within an element or record are counted from its first byte.

// The fixed fields, each a 4-byte count.
constexpr int64_t kLeadPathLengthAt = 72;  // the lead path text's length without its terminator
constexpr int64_t kRefCountAt = 228;
constexpr int64_t kRunACountAt = 252;
constexpr int64_t kRunBCountAt = 288;
constexpr int64_t kRunCCountAt = 300;
constexpr int64_t kFaceRecordCountAt = 312;
constexpr int64_t kSectionCountAt = 324;
// Where the lead path text begins, and everything after it without gaps.
constexpr int64_t kVariablePartAt = 712;

// A reference element.
constexpr int64_t kRefElementSize = 20;
constexpr int64_t kRefPathLengthAt = 8;  // its path text's length without the terminator

// The child-table element: eight headers, each starting with the count of its table's elements.
constexpr int kChildTableCount = 8;
constexpr int64_t kChildTablesElementSize = 96;
constexpr int64_t kChildTableHeaderSize = 12;
constexpr int64_t kChildElementSize[kChildTableCount] = {12, 16, 8, 8, 20, 12, 24, 16};

// The three runs the loader passes over.
constexpr int64_t kRunAElementSize = 6;
constexpr int64_t kRunBElementSize = 16;
constexpr int64_t kRunCElementSize = 8;

// A section element.
constexpr int64_t kSectionElementSize = 32;
constexpr int64_t kSectionMaterialCountAt = 20;

// A material element.
constexpr int64_t kMaterialElementSize = 256;
constexpr int64_t kMaterialNameLengthAt = 8;  // without the terminator
constexpr int64_t kMaterialFirstFaceAt = 20;
constexpr int64_t kMaterialFaceCountAt = 24;
constexpr int64_t kVertexCountAt = 180;
constexpr int64_t kMaterialVertexBytesAt = 216;
constexpr int64_t kMaterialExtraBytesAt = 236;

// A vertex record: little-endian singles; the 24 bytes from 24 to 47 are not read.
constexpr int64_t kVertexRecordSize = 56;
constexpr int64_t kPositionXAt = 0;
constexpr int64_t kPositionYAt = 4;
constexpr int64_t kPositionZAt = 8;
constexpr int64_t kNormalXAt = 12;
constexpr int64_t kNormalYAt = 16;
constexpr int64_t kNormalZAt = 20;
constexpr int64_t kTexCoordUAt = 48;
constexpr int64_t kTexCoordVAt = 52;

// A face record: three 16-bit big-endian vertex indices.
constexpr int64_t kFaceRecordSize = 6;
constexpr int64_t kFaceIndexAt[3] = {0, 2, 4};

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

// Reads (or maps) the file at path and walks it. A mapped file that changed during the walk is
// that file error (TagBytes::CheckUnchanged), whatever else the walk met.
LoadedBsp LoadBspFile(const std::filesystem::path& path, TagAccess access = TagAccess::kRead);

// The group name of a material's name text: control bytes and spaces become "_", and only what
// follows the last backslash is kept. An empty text fails with kErrOutOfRange.
std::string ExtractMaterialName(const std::string& name_text, int64_t offset);

}  // namespace vellumar
