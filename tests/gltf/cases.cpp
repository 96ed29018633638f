#include "cases.h"

#include <cmath>

namespace gltfcases {

namespace {

using tagbuilder::Face;
using tagbuilder::Material;
using tagbuilder::Tag;
using tagbuilder::Vertex;

// A strip of quads over n vertices, with normals that are not of unit length.
Material Strip(const std::string& name, int n, float seed) {
  Material m;
  m.name_text = name;
  for (int i = 0; i < n; ++i) {
    const float f = float(i);
    m.vertices.push_back({f * 0.37f + seed, std::sin(f) * 3.1f, -f / 7.0f - seed, 0.5f, -0.25f,
                          2.0f + seed, f / float(n), 1.0f - f / float(n) * 0.5f});
  }
  for (int i = 0; i + 3 < n; i += 2) {
    m.faces.push_back({uint16_t(i), uint16_t(i + 1), uint16_t(i + 2)});
    m.faces.push_back({uint16_t(i + 1), uint16_t(i + 3), uint16_t(i + 2)});
  }
  return m;
}

Tag OneSection(std::vector<Material> materials) {
  Tag t;
  t.sections.push_back({std::move(materials), {}});
  return t;
}

}  // namespace

std::vector<Case> Cases() {
  std::vector<Case> cases;
  cases.push_back({"triangle", tagbuilder::Triangle()});
  // An odd number of 16-bit indices: the index data is padded to 4 bytes before the next.
  cases.push_back({"sixteen_bit", OneSection({Strip("shaders\\odd", 5, 0.5f), Strip("a", 9, 2)})});
  {
    // Index 65535, the restart value of 16-bit indices, needs 32-bit indices.
    Material wide = Strip("shaders\\wide", 4, 1);
    wide.vertices.resize(65536, Vertex{1, 2, 3, 0, 1, 0, 0.5f, 0.5f});
    wide.faces.push_back({65535, 0, 1});
    Material narrow = Strip("shaders\\narrow", 4, 3);
    narrow.vertices.resize(65535, Vertex{-1, -2, -3, 1, 0, 0, 0.25f, 0.75f});
    narrow.faces.push_back({65534, 0, 1});
    cases.push_back({"thirty_two_bit", OneSection({wide, narrow})});
  }
  // A name ending in a backslash is empty; bytes 128 to 255 (one unassigned in the code page) and
  // a quote must come out as UTF-8 JSON text; the same name in two sections is one material.
  {
    Tag t;
    t.sections.push_back(
        {{Strip("shaders\\", 6, 1), Strip("shaders\\caf\xE9 \x80\x99\xFF", 6, 2)}, {}});
    t.sections.push_back(
        {{Strip("shaders\\q\"uote\x81", 6, 3), Strip("other\\caf\xE9 \x80\x99\xFF", 6, 4)}, {}});
    cases.push_back({"names", t});
  }
  {
    // A material without faces has no primitive; with a zero-length normal one has no NORMAL.
    Material empty = Strip("shaders\\no faces", 4, 1);
    empty.faces.clear();
    Material flat = Strip("shaders\\zero normal", 6, 2);
    flat.vertices[3].nx = flat.vertices[3].ny = flat.vertices[3].nz = 0;
    cases.push_back({"no_faces_zero_normal", OneSection({empty, flat, Strip("shaders\\b", 6, 3)})});
  }
  {
    Material none = Strip("shaders\\nothing", 3, 1);
    none.faces.clear();
    cases.push_back({"no_faces_at_all", OneSection({none})});
  }
  cases.push_back({"positions_only", OneSection({Strip("shaders\\p", 8, 1)}), false, false});
  return cases;
}

}  // namespace gltfcases
