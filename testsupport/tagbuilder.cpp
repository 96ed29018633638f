/*
 * Builds the bytes of a tag file in memory from a description of its parts, for tests of the
 * loader. Build appends the parts in file order to one growing vector and notes in a Layout where
 * they begin. Fixed-size parts are first laid down as filler and then have their known fields
 * written over it, so the Put functions for numbers need the bytes to exist already. Counts and
 * lengths follow from the real contents unless the description overrides them, which lets a tag
 * contradict itself. The functions at the end make ready descriptions to pass to Build.
 */
#include "tagbuilder.h"

#include <utility>

#include "bsp.h"

namespace tagbuilder {

using namespace vellumar;  // the layout's constants

namespace {

constexpr uint8_t kFiller = 0xCD;  // bytes the loader must never take for a field

void Filler(std::vector<uint8_t>& out, uint64_t n) {
  out.insert(out.end(), n, kFiller);
}

// The closing NUL is written but not counted: the length fields elsewhere store size() alone.
void Text(std::vector<uint8_t>& out, const std::string& s) {
  out.insert(out.end(), s.begin(), s.end());
  out.push_back(0);
}

}  // namespace

// Overwrites four existing bytes, highest first: 0x01020304 becomes 01 02 03 04. It does not grow
// the vector, so at + 4 must not pass its end.
void PutU32BE(std::vector<uint8_t>& bytes, int64_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[size_t(at + i)] = uint8_t(v >> (24 - 8 * i));
}

void PutU16BE(std::vector<uint8_t>& bytes, int64_t at, uint16_t v) {
  bytes[size_t(at)] = uint8_t(v >> 8);
  bytes[size_t(at + 1)] = uint8_t(v);
}

// Lowest byte first, unlike the counts: the bits of 1.0f, 0x3F800000, become 00 00 80 3F. Taking
// raw bits lets a caller store any pattern without passing it through a float.
void PutBitsLE(std::vector<uint8_t>& bytes, int64_t at, uint32_t bits) {
  for (int i = 0; i < 4; ++i) bytes[size_t(at + i)] = uint8_t(bits >> (8 * i));
}

void PutF32LE(std::vector<uint8_t>& bytes, int64_t at, float v) {
  PutBitsLE(bytes, at, BitCast<uint32_t>(v));
}

namespace {

// The parts of a tag in file order, each appended to out.

void PutHeader(std::vector<uint8_t>& out, const Tag& tag, uint32_t face_records) {
  // The header's offsets are counted from the start of the file, so out must be empty here.
  Filler(out, kVariablePartAt);
  PutU32BE(out, kLeadPathLengthAt, tag.lead_path_length.value_or(uint32_t(tag.lead_path.size())));
  PutU32BE(out, kRefCountAt, tag.ref_count.value_or(uint32_t(tag.ref_paths.size())));
  PutU32BE(out, kRunACountAt, tag.run_a);
  PutU32BE(out, kRunBCountAt, tag.run_b);
  PutU32BE(out, kRunCCountAt, tag.run_c);
  // An override changes only the number stored; the records written later stay as they are.
  PutU32BE(out, kFaceRecordCountAt, tag.face_record_count.value_or(face_records));
  PutU32BE(out, kSectionCountAt, tag.section_count.value_or(uint32_t(tag.sections.size())));
}

void PutReferences(std::vector<uint8_t>& out, const Tag& tag) {
  for (const std::string& p : tag.ref_paths) {
    // Taken before the filler is added, so it is the element's start, from which the field offsets
    // count.
    const auto at = int64_t(out.size());
    Filler(out, kRefElementSize);
    PutU32BE(out, at + kRefPathLengthAt, uint32_t(p.size()));
  }
  // The paths come after all the elements, in the same order, not each behind its own element.
  for (const std::string& p : tag.ref_paths) Text(out, p);
}

// The child-table element, its tables and the three runs passed over, all filler but the counts.
void PutChildTablesAndRuns(std::vector<uint8_t>& out, const Tag& tag) {
  const auto at = int64_t(out.size());
  Filler(out, kChildTablesElementSize);
  // All the table headers come first and then the tables' elements, in the same order; a count of
  // zero adds no elements.
  for (int i = 0; i < kChildTableCount; ++i)
    PutU32BE(out, at + kChildTableHeaderSize * i, tag.child_counts[size_t(i)]);
  for (int i = 0; i < kChildTableCount; ++i)
    Filler(out, uint64_t(tag.child_counts[size_t(i)]) * kChildElementSize[i]);
  // Each product is formed in 64 bits, so that a large count does not wrap round.
  Filler(out, uint64_t(tag.run_a) * kRunAElementSize + uint64_t(tag.run_b) * kRunBElementSize +
                  uint64_t(tag.run_c) * kRunCElementSize);
}

// The face block: each material's faces in running order, then the filler records. Returns each
// material's first face.
std::vector<uint32_t> PutFaces(std::vector<uint8_t>& out, const Tag& tag,
                               const std::vector<const Material*>& all, Layout& l) {
  // Taken before the first record, as the base from which each material's face offset is worked
  // out.
  l.face_base = int64_t(out.size());
  std::vector<uint32_t> first_face;
  uint32_t face_index = 0;
  for (const Material* m : all) {
    // Noted before this material's faces are counted. In Rich three materials of two faces each
    // start at 0, 2 and 4, and the two extra records follow at 6 and 7.
    first_face.push_back(face_index);
    l.face_data.push_back(l.face_base + kFaceRecordSize * int64_t(face_index));
    for (const Face& f : m->faces) {
      const auto r = int64_t(out.size());
      Filler(out, kFaceRecordSize);
      // Only the three vertex indices are real; the rest of the record stays filler.
      for (int i = 0; i < 3; ++i) PutU16BE(out, r + kFaceIndexAt[i], f[size_t(i)]);
    }
    face_index += uint32_t(m->faces.size());
  }
  Filler(out, uint64_t(tag.extra_faces) * kFaceRecordSize);
  return first_face;
}

void PutSectionElements(std::vector<uint8_t>& out, const Tag& tag) {
  for (const Section& s : tag.sections) {
    const auto at = int64_t(out.size());
    Filler(out, kSectionElementSize);
    // The override can make a section claim more or fewer materials than PutSections writes for
    // it.
    PutU32BE(out, at + kSectionMaterialCountAt,
             s.material_count.value_or(uint32_t(s.materials.size())));
  }
}

void PutMaterialElement(std::vector<uint8_t>& out, const Material& m, uint32_t first_face) {
  const auto e = int64_t(out.size());
  Filler(out, kMaterialElementSize);
  PutU32BE(out, e + kMaterialNameLengthAt, m.name_length.value_or(uint32_t(m.name_text.size())));
  // The override lets several materials point at the same faces, as SharedRuns does.
  PutU32BE(out, e + kMaterialFirstFaceAt, m.first_face.value_or(first_face));
  PutU32BE(out, e + kMaterialFaceCountAt, m.face_count.value_or(uint32_t(m.faces.size())));
  PutU32BE(out, e + kVertexCountAt, m.vertex_count.value_or(uint32_t(m.vertices.size())));
  // Reckoned from the vertices really present, so overriding vertex_count alone leaves this size
  // unchanged.
  PutU32BE(out, e + kMaterialVertexBytesAt,
           m.vertex_bytes.value_or(uint32_t(kVertexRecordSize * int64_t(m.vertices.size()))));
  // stored_extra_bytes changes the number in the file, extra_bytes how much filler PutSections
  // really adds.
  PutU32BE(out, e + kMaterialExtraBytesAt, m.stored_extra_bytes.value_or(m.extra_bytes));
}

void PutVertex(std::vector<uint8_t>& out, const Vertex& v) {
  const auto r = int64_t(out.size());
  Filler(out, kVertexRecordSize);
  const std::pair<int64_t, float> fields[] = {
      {kPositionXAt, v.px}, {kPositionYAt, v.py}, {kPositionZAt, v.pz}, {kNormalXAt, v.nx},
      {kNormalYAt, v.ny},   {kNormalZAt, v.nz},   {kTexCoordUAt, v.u},  {kTexCoordVAt, v.v}};
  // Vertex fields are little-endian floats, though the counts and face indices around them are
  // big-endian.
  for (const auto& [at, value] : fields) PutF32LE(out, r + at, value);
}

// Each section's material elements, then its data: per material its name, vertices and extra run.
void PutSections(std::vector<uint8_t>& out, const Tag& tag, const std::vector<uint32_t>& first_face,
                 Layout& l) {
  // Runs on across sections, as first_face holds one entry for each material of the whole tag in
  // this same order.
  size_t running = 0;
  for (const Section& s : tag.sections) {
    for (const Material& m : s.materials) {
      l.material_element.push_back(int64_t(out.size()));
      PutMaterialElement(out, m, first_face[running++]);
    }
    // An empty section gets 0, which keeps one entry per section so that indices still match.
    l.section_data.push_back(s.materials.empty() ? 0 : int64_t(out.size()));
    // A second pass, because the section's elements all precede the data of its first material.
    for (const Material& m : s.materials) {
      l.name_text.push_back(int64_t(out.size()));
      Text(out, m.name_text);
      l.vertex_data.push_back(int64_t(out.size()));
      for (const Vertex& v : m.vertices) PutVertex(out, v);
      Filler(out, m.extra_bytes);
    }
  }
}

}  // namespace

std::vector<uint8_t> Build(const Tag& tag, Layout* layout) {
  // Pointers into tag, in section order, the order in which faces and elements are both written.
  std::vector<const Material*> all;
  for (const Section& s : tag.sections)
    for (const Material& m : s.materials) all.push_back(&m);
  // Summed ahead of the writing because the header, which stores the total, comes before the
  // faces.
  uint32_t face_records = tag.extra_faces;
  for (const Material* m : all) face_records += uint32_t(m->faces.size());

  Layout l;
  std::vector<uint8_t> out;
  PutHeader(out, tag, face_records);
  Text(out, tag.lead_path);
  // Each offset is taken just before its part is appended, so moving a line here would record the
  // wrong place.
  l.ref_base = int64_t(out.size());
  PutReferences(out, tag);
  l.child_tables_offset = int64_t(out.size());
  PutChildTablesAndRuns(out, tag);
  const std::vector<uint32_t> first_face = PutFaces(out, tag, all, l);
  l.section_base = int64_t(out.size());
  PutSectionElements(out, tag);
  PutSections(out, tag, first_face, l);
  // A caller that needs only the bytes may pass null.
  if (layout) *layout = std::move(l);
  return out;
}

Material Mat(std::string name_text, std::vector<Vertex> vertices, std::vector<Face> faces) {
  Material m;
  m.name_text = std::move(name_text);
  m.vertices = std::move(vertices);
  m.faces = std::move(faces);
  return m;
}

// Vertices along the x axis at 0, 1, 2 and so on up to n - 1.
std::vector<Vertex> Row(int n) {
  std::vector<Vertex> v;
  for (int i = 0; i < n; ++i) v.push_back({float(i), 0, 0});
  return v;
}

// The seed sets where the values start, so two meshes can differ: with seed 3 the first vertex has
// px 1 and v -2. Thirds and tiny numbers give floats that have no short decimal form.
Material Mesh(std::string name_text, int n, float seed) {
  Material m;
  m.name_text = std::move(name_text);
  for (int i = 0; i < n; ++i) {
    const float f = seed + float(i);
    m.vertices.push_back(
        {f / 3, 0.1f * f, -0.5f * f, 1.0f / 3, 0.00001f * f, -0.5f, 0.25f * f, 1 - f});
  }
  // Each three neighbouring vertices make a face: n = 4 gives 0 1 2 and 1 2 3, and fewer than
  // three give none. Indices are 16 bits wide, so n must not pass 65536.
  for (int i = 0; i + 2 < n; ++i)
    m.faces.push_back({uint16_t(i), uint16_t(i + 1), uint16_t(i + 2)});
  return m;
}

// Two triangles sharing the edge from vertex 0 to vertex 2. Only x and y scale; the small z values
// stay as they are.
Material Quad(const std::string& name_text, float scale) {
  return Mat(name_text,
             {{0, 0, 0, 0, 0, 1, 0, 0},
              {scale, 0, 0, 1.0f / 3, 0, -0.5f, 1, 0},
              {scale, scale, 0.1f, 0, 1, 0, 1, 1},
              {0, scale, -0.5f, 0.00001f, 0, 0, 0, 1}},
             {{0, 1, 2}, {0, 2, 3}});
}

Tag Triangle() {
  Tag t;
  Material m = Mat("shaders\\test triangle",
                   {{0, 0, 0, 0, 0, 1, 0, 0}, {1, 0, 0, 0, 0, 1, 1, 0}, {0, 1, 0, 0, 0, 1, 0, 1}},
                   {{0, 1, 2}});
  t.sections.push_back({{m}, {}});
  return t;
}

// Many materials claim the same data. SharedRuns(3, 2, 4) stores two faces once, yet each of the
// three materials claims them and four vertices. There must be at least one material.
Tag SharedRuns(int materials, int faces, int vertices) {
  Material m;
  m.name_text = "m";
  m.first_face = 0;
  m.face_count = uint32_t(faces);
  m.vertex_count = uint32_t(vertices);
  std::vector<Material> all(size_t(materials), m);
  all[0].faces.assign(size_t(faces), {0, 1, 2});
  // No material holds vertices of its own; the last one's filler takes up the room of the number
  // claimed, after its name.
  all.back().extra_bytes = uint32_t(kVertexRecordSize * vertices);
  Tag t;
  t.sections.push_back({all, {}});
  return t;
}

// Gives every part of the file some content: a lead path, references, child tables with some
// empty, all three runs, and spare faces.
Tag Rich() {
  Tag t;
  t.lead_path = "levels\\rich\\rich";
  t.ref_paths = {"shaders\\one", "sky\\two"};
  t.child_counts = {1, 2, 0, 1, 0, 0, 1, 3};
  t.run_a = 2, t.run_b = 1, t.run_c = 3;
  t.extra_faces = 2;
  Material a = Quad("shaders\\rock wall", 1);
  a.extra_bytes = 24;
  // The empty section in the middle tests that materials are still matched across it; the scales
  // bring very large and very small coordinates.
  t.sections = {
      {{a, Quad("shaders\\water", 100000)}, {}}, {{}, {}}, {{Quad("decals\\moss", 1e-20f)}, {}}};
  return t;
}

}  // namespace tagbuilder
