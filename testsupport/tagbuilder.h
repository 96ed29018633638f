// Writes structure BSP tags from a short description, so that a test shows its case in a few
// lines. Every stored count and size follows from the content unless an override sets it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tagbuilder {

struct Vertex {
  float px = 0, py = 0, pz = 0;
  float nx = 0, ny = 0, nz = 1;
  float u = 0, v = 0;
};

using Face = std::array<uint16_t, 3>;  // the indices in their stored order

struct Material {
  std::string name_text = "shaders\\default";  // stored without its terminator
  std::vector<Vertex> vertices;
  std::vector<Face> faces;   // placed in the face block in material order
  uint32_t extra_bytes = 0;  // an extra run of this many filler bytes

  // Overrides of the stored fields of the material element.
  std::optional<uint32_t> name_length;         // at kMaterialNameLengthAt
  std::optional<uint32_t> first_face;          // at kMaterialFirstFaceAt
  std::optional<uint32_t> face_count;          // at kMaterialFaceCountAt
  std::optional<uint32_t> vertex_count;        // at kVertexCountAt
  std::optional<uint32_t> vertex_bytes;        // at kMaterialVertexBytesAt
  std::optional<uint32_t> stored_extra_bytes;  // at kMaterialExtraBytesAt
};

struct Section {
  std::vector<Material> materials;
  std::optional<uint32_t> material_count;  // override of the stored count
};

struct Tag {
  std::string lead_path = "levels\\test\\test";
  std::vector<std::string> ref_paths;
  std::array<uint32_t, 8> child_counts{};
  uint32_t run_a = 0, run_b = 0, run_c = 0;
  uint32_t extra_faces = 0;  // filler face records after the materials' own
  std::vector<Section> sections;

  // Overrides of the stored header fields.
  std::optional<uint32_t> lead_path_length;   // at kLeadPathLengthAt
  std::optional<uint32_t> ref_count;          // at kRefCountAt
  std::optional<uint32_t> face_record_count;  // at kFaceRecordCountAt
  std::optional<uint32_t> section_count;      // at kSectionCountAt
};

// Where the parts of a built tag lie, for tests that patch bytes or check offsets.
struct Layout {
  int64_t ref_base = 0;
  int64_t child_tables_offset = 0;
  int64_t face_base = 0;
  int64_t section_base = 0;
  std::vector<int64_t> section_data;      // per section, 0 without materials
  std::vector<int64_t> material_element;  // per material, running order
  std::vector<int64_t> name_text;         // per material
  std::vector<int64_t> vertex_data;       // per material
  std::vector<int64_t> face_data;         // per material
};

std::vector<uint8_t> Build(const Tag& tag, Layout* layout = nullptr);

// ---- Ready-made parts and tags.

// A material of the given records.
Material Mat(std::string name_text, std::vector<Vertex> vertices = {},
             std::vector<Face> faces = {});

// n vertices at (i, 0, 0) with normal (0, 0, 1) and texture coordinates (0, 0).
std::vector<Vertex> Row(int n);

// A strip of n vertices and n - 2 faces (i, i + 1, i + 2). The vertices' fields all differ and
// follow from seed; thirds and values whose text needs an exponent are among them.
Material Mesh(std::string name_text, int n, float seed);

// A square of two faces and side `scale`, with values at the edges of the number text.
Material Quad(const std::string& name_text, float scale);

// A tag of one section with one material: a triangle of three vertices and one face.
Tag Triangle();

// A small tag that describes a large output: `materials` materials of one section, all naming
// the first one's `faces` faces (0, 1, 2), and each `vertices` vertex records from behind its own
// name, the last one's reaching into a filler run, so that every run overlaps the next ones.
Tag SharedRuns(int materials, int faces, int vertices);

// A tag with every part of the layout the loader walks: references, child tables, skipped runs,
// filler faces, sections with and without materials and an extra run.
Tag Rich();

void PutU32BE(std::vector<uint8_t>& bytes, int64_t at, uint32_t v);
void PutU16BE(std::vector<uint8_t>& bytes, int64_t at, uint16_t v);
void PutF32LE(std::vector<uint8_t>& bytes, int64_t at, float v);
void PutBitsLE(std::vector<uint8_t>& bytes, int64_t at, uint32_t bits);

}  // namespace tagbuilder
