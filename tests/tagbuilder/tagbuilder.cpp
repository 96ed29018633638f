/*
 * Lays out a whole tag in memory from a Tag and records in a Layout where the parts landed. Build
 * only appends, so each part's position is the buffer's size when its turn comes, and the order of
 * the steps is the file format. Records are appended as filler and their known fields written over
 * it, which makes a read at a wrong offset return filler instead of a plausible zero. The optional
 * overrides change a stored number but not the bytes laid out, so a tag can contradict itself.
 */
#include "tagbuilder.h"

#include <bit>
#include <cstring>

namespace tagbuilder {

namespace {

constexpr uint8_t kFiller = 0xCD;  // bytes the loader must never take for a field
// Bytes per element of each child table, in the order of child_counts: a count of 2 in the second
// table adds 32 bytes.
constexpr uint32_t kChildElementSize[8] = {12, 16, 8, 8, 20, 12, 24, 16};

void Filler(std::vector<uint8_t>& out, uint64_t n) {
  out.insert(out.end(), n, kFiller);
}

void Text(std::vector<uint8_t>& out, const std::string& s) {
  out.insert(out.end(), s.begin(), s.end());
  out.push_back(0);
}

}  // namespace

// Overwrites in place and never grows the vector, so the four bytes must exist already. 300 is
// stored as 00 00 01 2C.
void PutU32BE(std::vector<uint8_t>& bytes, int64_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[size_t(at + i)] = uint8_t(v >> (24 - 8 * i));
}

void PutU16BE(std::vector<uint8_t>& bytes, int64_t at, uint16_t v) {
  bytes[size_t(at)] = uint8_t(v >> 8);
  bytes[size_t(at + 1)] = uint8_t(v);
}

// Takes raw bits, so a pattern such as a NaN's can be stored without passing through a float.
void PutBitsLE(std::vector<uint8_t>& bytes, int64_t at, uint32_t bits) {
  for (int i = 0; i < 4; ++i) bytes[size_t(at + i)] = uint8_t(bits >> (8 * i));
}

void PutF32LE(std::vector<uint8_t>& bytes, int64_t at, float v) {
  PutBitsLE(bytes, at, std::bit_cast<uint32_t>(v));
}

std::vector<uint8_t> Build(const Tag& tag, Layout* layout) {
  Layout l;
  std::vector<uint8_t> out;
  Filler(out, 712);

  std::vector<const Material*> all;
  for (const Section& s : tag.sections)
    for (const Material& m : s.materials) all.push_back(&m);
  // Extra faces belong to no material but count towards the header's total.
  uint32_t face_records = tag.extra_faces;
  for (const Material* m : all) face_records += uint32_t(m->faces.size());

  PutU32BE(out, 72, tag.lead_path_length.value_or(uint32_t(tag.lead_path.size())));
  PutU32BE(out, 228, tag.ref_count.value_or(uint32_t(tag.ref_paths.size())));
  PutU32BE(out, 252, tag.run_a);
  PutU32BE(out, 288, tag.run_b);
  PutU32BE(out, 300, tag.run_c);
  PutU32BE(out, 312, tag.face_record_count.value_or(face_records));
  PutU32BE(out, 324, tag.section_count.value_or(uint32_t(tag.sections.size())));

  Text(out, tag.lead_path);
  l.ref_base = int64_t(out.size());
  for (const std::string& p : tag.ref_paths) {
    size_t at = out.size();
    Filler(out, 20);
    PutU32BE(out, int64_t(at + 8), uint32_t(p.size()));
  }
  // The texts follow all the 20-byte records, in the same order, without the records pointing to
  // them.
  for (const std::string& p : tag.ref_paths) Text(out, p);

  l.child_tables_offset = int64_t(out.size());
  Filler(out, 96);
  for (int i = 0; i < 8; ++i) {
    PutU32BE(out, l.child_tables_offset + 12 * i, tag.child_counts[size_t(i)]);
  }
  // Widened before multiplying, so that a large count does not wrap at 32 bits.
  for (int i = 0; i < 8; ++i)
    Filler(out, uint64_t(tag.child_counts[size_t(i)]) * kChildElementSize[i]);
  Filler(out, uint64_t(tag.run_a) * 6 + uint64_t(tag.run_b) * 16 + uint64_t(tag.run_c) * 8);

  l.face_base = int64_t(out.size());
  std::vector<uint32_t> first_face;
  uint32_t face_index = 0;
  for (const Material* m : all) {
    first_face.push_back(face_index);
    // Six bytes a face: after materials with 2 faces in all, the next one starts at face_base +
    // 12, whatever its first_face override says.
    l.face_data.push_back(l.face_base + 6 * int64_t(face_index));
    for (const Face& f : m->faces) {
      for (uint16_t i : f) {
        out.push_back(uint8_t(i >> 8));
        out.push_back(uint8_t(i));
      }
    }
    face_index += uint32_t(m->faces.size());
  }
  Filler(out, uint64_t(tag.extra_faces) * 6);

  l.section_base = int64_t(out.size());
  for (const Section& s : tag.sections) {
    size_t at = out.size();
    Filler(out, 32);
    PutU32BE(out, int64_t(at + 20), s.material_count.value_or(uint32_t(s.materials.size())));
  }

  // Counts materials across sections, since first_face holds one entry for each material of the
  // whole tag.
  size_t running = 0;
  for (const Section& s : tag.sections) {
    for (const Material& m : s.materials) {
      int64_t e = int64_t(out.size());
      l.material_element.push_back(e);
      Filler(out, 256);
      PutU32BE(out, e + 8, m.name_length.value_or(uint32_t(m.name_text.size())));
      PutU32BE(out, e + 20, m.first_face.value_or(first_face[running]));
      PutU32BE(out, e + 24, m.face_count.value_or(uint32_t(m.faces.size())));
      PutU32BE(out, e + 180, m.vertex_count.value_or(uint32_t(m.vertices.size())));
      PutU32BE(out, e + 216, m.vertex_bytes.value_or(uint32_t(56 * m.vertices.size())));
      PutU32BE(out, e + 236, m.stored_extra_bytes.value_or(m.extra_bytes));
      ++running;
    }
    // An empty section still gets an entry, 0, so that indices match the sections.
    l.section_data.push_back(s.materials.empty() ? 0 : int64_t(out.size()));
    for (size_t i = 0; i < s.materials.size(); ++i) {
      const Material& m = s.materials[i];
      l.name_text.push_back(int64_t(out.size()));
      Text(out, m.name_text);
      l.vertex_data.push_back(int64_t(out.size()));
      for (const Vertex& v : m.vertices) {
        int64_t r = int64_t(out.size());
        Filler(out, 56);
        const float fields[] = {v.px, v.py, v.pz, v.nx, v.ny, v.nz};
        // Fills bytes 0 to 23; bytes 24 to 47 stay filler.
        for (int f = 0; f < 6; ++f) PutF32LE(out, r + 4 * f, fields[f]);
        PutF32LE(out, r + 48, v.u);
        PutF32LE(out, r + 52, v.v);
      }
      Filler(out, m.extra_bytes);
    }
  }

  if (layout) *layout = std::move(l);
  return out;
}

Tag Triangle() {
  Tag t;
  Material m;
  m.name_text = "shaders\\test triangle";
  m.vertices = {{0, 0, 0, 0, 0, 1, 0, 0}, {1, 0, 0, 0, 0, 1, 1, 0}, {0, 1, 0, 0, 0, 1, 0, 1}};
  m.faces = {{0, 1, 2}};
  t.sections.push_back({{m}, {}});
  return t;
}

}  // namespace tagbuilder
