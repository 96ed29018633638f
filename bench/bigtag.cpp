#include "bigtag.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>

#include "bsp.h"
#include "tagbuilder.h"

namespace bigtag {

namespace {

// The parts of a level that the loader only passes over, kept small but not empty so that the
// walk has every run to step across.
const char* const kLeadPath = "levels\\bigtag\\bigtag";
const char* const kRefPaths[] = {"levels\\bigtag\\shaders\\rock wall", "levels\\bigtag\\bigtag"};
constexpr std::array<uint32_t, 8> kChildCounts = {4, 2, 0, 0, 1, 0, 0, 3};
constexpr uint32_t kRunA = 10, kRunB = 5, kRunC = 2;

std::string NameText(uint32_t material) {
  return "levels\\bigtag\\shaders\\rock wall " + std::to_string(material);
}

// n items dealt out over `parts` as evenly as possible, the first ones taking the remainder.
uint32_t Share(uint32_t n, uint32_t parts, uint32_t i) {
  return n / parts + (i < n % parts ? 1 : 0);
}

// The values of all records, drawn in one fixed order: material by material, its vertices, then
// its faces. mt19937_64 and the conversions below are fully defined by the standard, unlike the
// standard distributions, so a seed gives the same tag with every compiler.
class Values {
 public:
  explicit Values(uint64_t seed) : rng_(seed) {}

  // Each material is a patch of level around its own centre.
  void BeginMaterial() {
    for (float& c : centre_) c = 400 * Unit() - 200;
  }

  tagbuilder::Vertex NextVertex(uint32_t index) {
    tagbuilder::Vertex v;
    v.px = centre_[0] + 100 * Unit() - 50;
    v.py = centre_[1] + 100 * Unit() - 50;
    v.pz = centre_[2] + 100 * Unit() - 50;
    float n[3];
    if (index % 16 == 15) {
      // Floors and walls: an axis normal whose zero components carry its sign, as tools write
      // them, so the text meets negative zeros.
      const uint64_t axis = rng_() % 3;
      const float sign = rng_() & 1 ? -1.0f : 1.0f;
      n[0] = n[1] = n[2] = sign * 0.0f;
      n[axis] = sign;
    } else {
      const double z = 2.0 * Unit() - 1.0;
      const double phi = 2.0 * std::numbers::pi * Unit();
      const double r = std::sqrt(std::max(0.0, 1.0 - z * z));
      n[0] = float(r * std::cos(phi));
      n[1] = float(r * std::sin(phi));
      n[2] = float(z);
    }
    v.nx = n[0], v.ny = n[1], v.nz = n[2];
    v.u = Unit();
    v.v = Unit();
    return v;
  }

  tagbuilder::Face NextFace(uint32_t vertex_count) {
    tagbuilder::Face f;
    for (uint16_t& i : f) i = uint16_t(rng_() % vertex_count);
    return f;
  }

 private:
  // Uniform in [0, 1) on the 2^-24 grid, so every value is an exact single.
  float Unit() { return float(rng_() >> 40) * 0x1p-24f; }

  std::mt19937_64 rng_;
  float centre_[3] = {};
};

struct Plan {
  std::vector<uint32_t> section_materials;
  std::vector<uint32_t> vertex_count;  // per material, running order
  std::vector<uint32_t> face_count;
};

Plan MakePlan(const Shape& shape) {
  CheckShape(shape);
  Plan p;
  for (uint32_t s = 0; s < shape.sections; ++s)
    p.section_materials.push_back(Share(shape.materials, shape.sections, s));
  for (uint32_t m = 0; m < shape.materials; ++m) {
    p.vertex_count.push_back(Share(shape.vertices, shape.materials, m));
    p.face_count.push_back(Share(shape.faces, shape.materials, m));
  }
  return p;
}

}  // namespace

void CheckShape(const Shape& shape) {
  if (shape.sections == 0 || shape.materials == 0)
    throw std::invalid_argument("a tag needs at least one section and one material");
  for (uint32_t m = 0; m < shape.materials; ++m)
    if (Share(shape.faces, shape.materials, m) > 0 &&
        Share(shape.vertices, shape.materials, m) == 0)
      throw std::invalid_argument("a material with faces would have no vertex to index");
  if (Share(shape.vertices, shape.materials, 0) > 65536)
    throw std::invalid_argument("more than 65536 vertices in a material, which no face can index");
  // The tag's stored sizes are 32-bit: the bytes of all vertex and of all face records must stay
  // below 2^31.
  if (uint64_t(shape.vertices) * vellumar::kVertexRecordSize > INT32_MAX ||
      uint64_t(shape.faces) * vellumar::kFaceRecordSize > INT32_MAX)
    throw std::invalid_argument("too many records for the tag's 32-bit sizes");
}

std::vector<uint8_t> Write(const Shape& shape) {
  const Plan plan = MakePlan(shape);
  tagbuilder::Tag tag;
  tag.lead_path = kLeadPath;
  tag.ref_paths.assign(std::begin(kRefPaths), std::end(kRefPaths));
  tag.child_counts = kChildCounts;
  tag.run_a = kRunA, tag.run_b = kRunB, tag.run_c = kRunC;
  Values values(shape.seed);
  uint32_t m = 0;
  for (uint32_t s = 0; s < shape.sections; ++s) {
    tagbuilder::Section& section = tag.sections.emplace_back();
    for (uint32_t k = 0; k < plan.section_materials[s]; ++k, ++m) {
      tagbuilder::Material& material = section.materials.emplace_back();
      material.name_text = NameText(m);
      values.BeginMaterial();
      for (uint32_t i = 0; i < plan.vertex_count[m]; ++i)
        material.vertices.push_back(values.NextVertex(i));
      for (uint32_t i = 0; i < plan.face_count[m]; ++i)
        material.faces.push_back(values.NextFace(plan.vertex_count[m]));
    }
  }
  return tagbuilder::Build(tag);
}

}  // namespace bigtag
