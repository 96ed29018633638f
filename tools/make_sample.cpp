// make_sample: writes the shipped sample tag, a small tower level: a stone floor grid, a cube
// with a pyramid roof and a metal ring around it. The output depends on nothing but this file,
// so running it again gives the same bytes.
//
// Usage: make_sample OUTPUT
#include <cmath>
#include <cstdio>
#include <numbers>
#include <stdexcept>

#include "tagbuilder.h"
#include "testfiles.h"

namespace {

using tagbuilder::Face;
using tagbuilder::Material;
using tagbuilder::Vertex;

struct Vec {
  double x, y, z;
};

Vec Unit(Vec v) {
  const double n = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
  return {v.x / n, v.y / n, v.z / n};
}

Vertex MakeVertex(Vec p, Vec n, double u, double v) {
  return {float(p.x), float(p.y), float(p.z), float(n.x),
          float(n.y), float(n.z), float(u),   float(v)};
}

// The game stores triangles clockwise as seen from outside; the OBJ text turns them round.
void AddTriangle(Material& m, uint16_t a, uint16_t b, uint16_t c) {
  m.faces.push_back({c, b, a});
}

void AddQuad(Material& m, uint16_t a, uint16_t b, uint16_t c, uint16_t d) {
  AddTriangle(m, a, b, c);
  AddTriangle(m, a, c, d);
}

// A square grid of cells on z = 0, facing up.
Material Floor(int cells, double half_size) {
  Material m;
  m.name_text = "levels\\sample\\shaders\\stone floor";
  for (int j = 0; j <= cells; ++j) {
    for (int i = 0; i <= cells; ++i) {
      const double u = double(i) / cells, v = double(j) / cells;
      m.vertices.push_back(
          MakeVertex({(2 * u - 1) * half_size, (2 * v - 1) * half_size, 0}, {0, 0, 1}, u, v));
    }
  }
  for (int j = 0; j < cells; ++j) {
    for (int i = 0; i < cells; ++i) {
      const auto at = [&](int di, int dj) { return uint16_t((j + dj) * (cells + 1) + i + di); };
      AddQuad(m, at(0, 0), at(1, 0), at(1, 1), at(0, 1));
    }
  }
  return m;
}

// A cube standing on the floor, four vertices per side so that each side has its own normal.
Material Cube(double half, double height) {
  Material m;
  m.name_text = "levels\\sample\\shaders\\rock wall";
  m.extra_bytes = 16;
  struct Side {
    Vec normal, origin, right, up;
  };
  const Side sides[] = {
      {{1, 0, 0}, {half, -half, 0}, {0, 2 * half, 0}, {0, 0, height}},
      {{-1, 0, 0}, {-half, half, 0}, {0, -2 * half, 0}, {0, 0, height}},
      {{0, 1, 0}, {half, half, 0}, {-2 * half, 0, 0}, {0, 0, height}},
      {{0, -1, 0}, {-half, -half, 0}, {2 * half, 0, 0}, {0, 0, height}},
      {{0, 0, 1}, {-half, -half, height}, {2 * half, 0, 0}, {0, 2 * half, 0}},
      {{0, 0, -1}, {-half, half, 0}, {2 * half, 0, 0}, {0, -2 * half, 0}},
  };
  for (const Side& s : sides) {
    const auto base = uint16_t(m.vertices.size());
    for (int c = 0; c < 4; ++c) {
      const double u = c == 1 || c == 2, v = c >= 2;
      const Vec p = {s.origin.x + u * s.right.x + v * s.up.x,
                     s.origin.y + u * s.right.y + v * s.up.y,
                     s.origin.z + u * s.right.z + v * s.up.z};
      m.vertices.push_back(MakeVertex(p, s.normal, u, v));
    }
    AddQuad(m, base, uint16_t(base + 1), uint16_t(base + 2), uint16_t(base + 3));
  }
  return m;
}

// A four-sided pyramid on top of the cube.
Material Roof(double half, double base_z, double apex_z) {
  Material m;
  m.name_text = "levels\\sample\\shaders\\glass roof";
  const Vec corners[] = {
      {half, -half, base_z}, {half, half, base_z}, {-half, half, base_z}, {-half, -half, base_z}};
  const Vec apex = {0, 0, apex_z};
  for (int i = 0; i < 4; ++i) {
    const Vec a = corners[i], b = corners[(i + 1) % 4];
    const Vec mid = {(a.x + b.x) / 2, (a.y + b.y) / 2, 0};
    const Vec n = Unit({mid.x * (apex_z - base_z), mid.y * (apex_z - base_z), half * half});
    const auto base = uint16_t(m.vertices.size());
    m.vertices.push_back(MakeVertex(a, n, 0, 0));
    m.vertices.push_back(MakeVertex(b, n, 1, 0));
    m.vertices.push_back(MakeVertex(apex, n, 0.5, 1));
    AddTriangle(m, base, uint16_t(base + 1), uint16_t(base + 2));
  }
  return m;
}

// A ring around the tower, `around` steps around its axis and `across` steps round its tube.
Material Ring(int around, int across, double radius, double tube, double center_z) {
  Material m;
  m.name_text = "levels\\sample\\shaders\\metal ring";
  const double tau = 2 * std::numbers::pi;
  for (int i = 0; i < around; ++i) {
    for (int j = 0; j < across; ++j) {
      const double a = tau * i / around, b = tau * j / across;
      const Vec n = Unit({std::cos(a) * std::cos(b), std::sin(a) * std::cos(b), std::sin(b)});
      const Vec p = {(radius + tube * std::cos(b)) * std::cos(a),
                     (radius + tube * std::cos(b)) * std::sin(a), center_z + tube * std::sin(b)};
      m.vertices.push_back(MakeVertex(p, n, double(i) / around, double(j) / across));
    }
  }
  for (int i = 0; i < around; ++i) {
    for (int j = 0; j < across; ++j) {
      const auto at = [&](int di, int dj) {
        return uint16_t((i + di) % around * across + (j + dj) % across);
      };
      AddQuad(m, at(0, 0), at(1, 0), at(1, 1), at(0, 1));
    }
  }
  return m;
}

tagbuilder::Tag SampleTag() {
  tagbuilder::Tag t;
  t.lead_path = "levels\\sample\\sample";
  t.ref_paths = {"levels\\sample\\shaders\\stone floor", "levels\\sample\\shaders\\rock wall",
                 "levels\\sample\\bitmaps\\ring"};
  t.child_counts = {2, 1, 0, 3, 0, 1, 0, 2};
  t.run_a = 4;
  t.run_b = 2;
  t.run_c = 3;
  t.extra_faces = 2;
  t.sections.push_back({{Floor(12, 3)}, {}});
  t.sections.push_back({});  // a section without render geometry
  t.sections.push_back({{Cube(1, 2), Roof(1, 2, 3), Ring(16, 8, 1.8, 0.25, 1.6)}, {}});
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("Usage: make_sample OUTPUT\n", stderr);
    return 2;
  }
  try {
    testsupport::WriteBytes(argv[1], tagbuilder::Build(SampleTag()));
  } catch (const std::runtime_error& e) {
    std::fprintf(stderr, "make_sample: %s\n", e.what());
    return 1;
  }
  return 0;
}
