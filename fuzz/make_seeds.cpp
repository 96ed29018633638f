// Writes the seed inputs of the fuzz targets: tags that reach every part of the layout the
// loader walks and every kind of line the export writes, and singles of every class.
//   make_seeds TAG_DIR NUMBER_DIR
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "bsp.h"
#include "tagbuilder.h"
#include "testfiles.h"

namespace {

using tagbuilder::Material;
using tagbuilder::Quad;
using tagbuilder::Tag;

void Save(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  try {
    testsupport::WriteBytes(path, bytes);
  } catch (const std::runtime_error& e) {
    std::fprintf(stderr, "make_seeds: %s\n", e.what());
    std::exit(1);
  }
}

// Names that must not split a group line, and values at the edges of their classes.
Tag Hostile() {
  Tag t;
  Material m = Quad(std::string("ctl\\a\rb\nc\0d\te", 12), 1);
  m.vertices[1].px = -0.0f;
  m.vertices[1].py = std::numeric_limits<float>::denorm_min();
  m.vertices[2].pz = std::numeric_limits<float>::max() / 100;
  m.vertices[3].nx = std::numeric_limits<float>::lowest();
  Material high = Quad("\x80\xA0\xE9\xFF", 1);
  Material trailing = Quad("ends\\", 1);
  t.sections = {{{m, high, trailing}, {}}};
  return t;
}

// Stored counts that make several materials share records: the shape of a small file that
// describes a large output.
Tag Shared() {
  Tag t = tagbuilder::Triangle();
  Material m = t.sections[0].materials[0];
  // Every vertex run starts at its name's end and counts the records behind the last name.
  m.vertices.clear();
  m.vertex_count = 3;
  Material again = m;
  again.faces.clear();
  again.first_face = 0;
  again.face_count = 1;
  Material empty;
  empty.name_text = "empty";
  empty.extra_bytes = uint32_t(3 * vellumar::kVertexRecordSize);
  t.sections = {{{m, again, again, empty}, {}}};
  return t;
}

// Sixteen materials over one run of faces: a text just large enough to be written by several
// threads whichever the options, in a file well within the fuzzer's input length.
Tag Parallel() {
  Tag t;
  Material first;
  first.name_text = "shaders\\first";
  first.faces.assign(1100, {0, 1, 2});
  first.vertex_count = 150;
  Material again;
  again.name_text = "shaders\\again";
  again.first_face = 0;
  again.face_count = 1100;
  again.vertex_count = 150;
  std::vector<Material> materials(16, again);
  materials[0] = first;
  // The vertex records every material counts, behind the last name.
  materials.back().extra_bytes = uint32_t(150 * vellumar::kVertexRecordSize);
  t.sections = {{materials, {}}};
  return t;
}

// The byte behind a tag that tells the load/export target how to export it: every option and the
// material library's lines, then the text without them to compare, the first export on two
// threads.
constexpr uint8_t kExportChoice = 0x5F;

void SaveTag(const std::filesystem::path& path, const Tag& tag) {
  std::vector<uint8_t> bytes = tagbuilder::Build(tag);
  bytes.push_back(kExportChoice);
  Save(path, bytes);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_seeds TAG_DIR NUMBER_DIR\n");
    return 2;
  }
  const std::filesystem::path tags = argv[1], numbers = argv[2];
  std::filesystem::create_directories(tags);
  std::filesystem::create_directories(numbers);

  SaveTag(tags / "triangle.tag", tagbuilder::Triangle());
  SaveTag(tags / "rich.tag", tagbuilder::Rich());
  SaveTag(tags / "hostile.tag", Hostile());
  SaveTag(tags / "shared.tag", Shared());
  SaveTag(tags / "parallel.tag", Parallel());

  const float singles[] = {0.0f,   -0.0f,           1.0f / 3,      0.1f,       1e-5f,     1e7f,
                           1e-45f, 1.17549435e-38f, 3.4028235e38f, -123456.7f, 999999.94f};
  for (size_t i = 0; i < std::size(singles); ++i) {
    const uint32_t bits = std::bit_cast<uint32_t>(singles[i]);
    std::vector<uint8_t> bytes(4);
    for (int b = 0; b < 4; ++b) bytes[size_t(b)] = uint8_t(bits >> (8 * b));
    Save(numbers / ("single-" + std::to_string(i)), bytes);
  }
  return 0;
}
