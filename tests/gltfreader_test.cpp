// The GLB read back by a glTF reader that is not ours (tinygltf), value by value against the
// records the loader found: what an engine sees must be what the tag holds.
#include <gtest/gtest.h>

// The reader is compiled here, without the image loaders it needs only for textures.
#define TINYGLTF_IMPLEMENTATION
#define TINYGLTF_NO_STB_IMAGE
#define TINYGLTF_NO_STB_IMAGE_WRITE
#define TINYGLTF_NO_EXTERNAL_IMAGE
#include <tiny_gltf.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>

#include "bsp.h"
#include "cases.h"
#include "codepage.h"
#include "convert.h"
#include "gltfexport.h"
#include "objexport.h"
#include "records.h"
#include "testfiles.h"

namespace vellumar {
namespace {

namespace fs = std::filesystem;

float StoredFloat(const LoadedBsp& bsp, int64_t at) {
  return std::bit_cast<float>(LoadU32LE(bsp.Bytes.data() + at));
}

// The values of accessor a, as floats (or as integers for indices).
template <typename T>
std::vector<T> Values(const tinygltf::Model& model, int a, int components) {
  const tinygltf::Accessor& acc = model.accessors[size_t(a)];
  const tinygltf::BufferView& view = model.bufferViews[size_t(acc.bufferView)];
  const std::vector<unsigned char>& data = model.buffers[size_t(view.buffer)].data;
  EXPECT_EQ((view.byteOffset + acc.byteOffset) % 4, 0u);
  std::vector<T> out(acc.count * size_t(components));
  const size_t bytes = out.size() * sizeof(T);
  EXPECT_LE(view.byteOffset + acc.byteOffset + bytes, data.size());
  if (view.byteOffset + acc.byteOffset + bytes <= data.size())
    std::memcpy(out.data(), data.data() + view.byteOffset + acc.byteOffset, bytes);
  return out;
}

// Reads the GLB of bsp back and compares every value with the tag's records.
void ExpectReadBackAsLoaded(const LoadedBsp& bsp, const ExportOptions& options,
                            const std::string& node_name) {
  const std::string bytes = BuildGlb(bsp, options).ToString();
  tinygltf::TinyGLTF reader;
  tinygltf::Model model;
  std::string err, warn;
  ASSERT_TRUE(reader.LoadBinaryFromMemory(&model, &err, &warn,
                                          reinterpret_cast<const unsigned char*>(bytes.data()),
                                          unsigned(bytes.size())))
      << err;
  EXPECT_EQ(warn, "");
  EXPECT_EQ(model.asset.version, "2.0");
  EXPECT_EQ(model.asset.generator.rfind("Vellumar ", 0), 0u) << model.asset.generator;
  EXPECT_TRUE(model.extensionsUsed.empty());
  ASSERT_EQ(model.scenes.size(), 1u);
  ASSERT_EQ(model.nodes.size(), 1u);
  EXPECT_EQ(model.scenes[0].nodes, std::vector<int>{0});
  EXPECT_EQ(model.nodes[0].name, node_name);
  // No transform on the node: the axes are turned in the data.
  EXPECT_TRUE(model.nodes[0].matrix.empty() && model.nodes[0].rotation.empty());

  // The materials: one per distinct name among those with faces, first seen first.
  std::vector<std::string> names;
  std::map<std::string, size_t> material_of;
  size_t running = 0;
  for (int32_t s = 0; s < bsp.SectionCount; ++s)
    for (int32_t k = 0; k < bsp.SectionMaterialCount[size_t(s)]; ++k, ++running)
      if (bsp.FaceDataBytes[size_t(s)][size_t(k)] >= 6) {
        const std::string name(MtlName(bsp.MaterialName[running]));
        if (material_of.emplace(name, names.size()).second) names.push_back(name);
      }
  ASSERT_EQ(model.materials.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const tinygltf::Material& m = model.materials[i];
    EXPECT_EQ(m.name, Windows1252Utf8(names[i]));
    const std::array<int, 3> colour = MaterialColour(names[i]);
    // The thousandths as the library's "Kd" line writes them.
    const std::vector<double> factor = {colour[0] / 1000.0, colour[1] / 1000.0, colour[2] / 1000.0,
                                        1};
    EXPECT_EQ(m.pbrMetallicRoughness.baseColorFactor, factor);
    EXPECT_EQ(m.pbrMetallicRoughness.metallicFactor, 0);
    EXPECT_EQ(m.pbrMetallicRoughness.roughnessFactor, 1);
  }

  if (names.empty()) {
    EXPECT_EQ(model.nodes[0].mesh, -1);
    EXPECT_TRUE(model.meshes.empty());
    return;
  }
  ASSERT_EQ(model.meshes.size(), 1u);
  ASSERT_EQ(model.nodes[0].mesh, 0);
  const std::vector<tinygltf::Primitive>& primitives = model.meshes[0].primitives;
  size_t next = 0;
  running = 0;
  for (int32_t s = 0; s < bsp.SectionCount; ++s) {
    for (int32_t k = 0; k < bsp.SectionMaterialCount[size_t(s)]; ++k, ++running) {
      const int64_t faces = bsp.FaceDataBytes[size_t(s)][size_t(k)] / 6;
      if (faces == 0) continue;
      SCOPED_TRACE(testing::Message() << "material " << running);
      ASSERT_LT(next, primitives.size());
      const tinygltf::Primitive& p = primitives[next++];
      EXPECT_EQ(p.mode, TINYGLTF_MODE_TRIANGLES);
      EXPECT_EQ(p.material, int(material_of[std::string(MtlName(bsp.MaterialName[running]))]));
      const auto n = size_t(bsp.VertexCount[size_t(s)][size_t(k)]);
      const int64_t vo = bsp.VertexDataOffset[size_t(s)][size_t(k)];

      // Positions scaled as the OBJ's, Z up turned into Y up, with their exact extremes.
      ASSERT_TRUE(p.attributes.count("POSITION"));
      const std::vector<float> pos = Values<float>(model, p.attributes.at("POSITION"), 3);
      ASSERT_EQ(pos.size(), 3 * n);
      std::vector<double> lo(3, INFINITY), hi(3, -INFINITY);
      bool zero_normal = false;
      for (size_t r = 0; r < n; ++r) {
        const int64_t at = vo + 56 * int64_t(r);
        const float x = StoredFloat(bsp, at) * 100.0f, y = StoredFloat(bsp, at + 4) * 100.0f,
                    z = StoredFloat(bsp, at + 8) * 100.0f;
        const float expected[3] = {x, z, -y};
        for (size_t i = 0; i < 3; ++i) {
          ASSERT_EQ(pos[3 * r + i], expected[i]) << "vertex " << r;
          lo[i] = std::min(lo[i], double(expected[i]));
          hi[i] = std::max(hi[i], double(expected[i]));
        }
        zero_normal =
            zero_normal || (StoredFloat(bsp, at + 12) == 0 && StoredFloat(bsp, at + 16) == 0 &&
                            StoredFloat(bsp, at + 20) == 0);
      }
      const tinygltf::Accessor& position = model.accessors[size_t(p.attributes.at("POSITION"))];
      // The shortest text of each single, which reads back as that single.
      auto singles = [](const std::vector<double>& v) {
        return std::vector<float>(v.begin(), v.end());
      };
      EXPECT_EQ(singles(position.minValues), singles(lo));
      EXPECT_EQ(singles(position.maxValues), singles(hi));

      // Normals rotated the same way and of unit length, unless one has no length at all.
      ASSERT_EQ(p.attributes.count("NORMAL"), options.Normals && !zero_normal ? 1u : 0u);
      if (p.attributes.count("NORMAL")) {
        const std::vector<float> nrm = Values<float>(model, p.attributes.at("NORMAL"), 3);
        ASSERT_EQ(nrm.size(), 3 * n);
        for (size_t r = 0; r < n; ++r) {
          const int64_t at = vo + 56 * int64_t(r) + 12;
          const double x = StoredFloat(bsp, at), y = StoredFloat(bsp, at + 4),
                       z = StoredFloat(bsp, at + 8), len = std::sqrt(x * x + y * y + z * z);
          const double expected[3] = {x / len, z / len, -y / len};
          for (size_t i = 0; i < 3; ++i)
            ASSERT_NEAR(nrm[3 * r + i], expected[i], 1e-7) << "vertex " << r;
        }
      }

      // Texture coordinates as an OBJ reader takes "vt u v": (u, 1 - v).
      ASSERT_EQ(p.attributes.count("TEXCOORD_0"), options.TexCoords ? 1u : 0u);
      if (options.TexCoords) {
        const std::vector<float> uv = Values<float>(model, p.attributes.at("TEXCOORD_0"), 2);
        ASSERT_EQ(uv.size(), 2 * n);
        for (size_t r = 0; r < n; ++r) {
          const int64_t at = vo + 56 * int64_t(r) + 48;
          ASSERT_EQ(uv[2 * r], StoredFloat(bsp, at)) << "vertex " << r;
          ASSERT_EQ(uv[2 * r + 1], 1.0f - StoredFloat(bsp, at + 4)) << "vertex " << r;
        }
      }

      // Indices local to the material, corners in the OBJ's order, 32 bits only when needed.
      const tinygltf::Accessor& idx = model.accessors[size_t(p.indices)];
      const int64_t fo = bsp.FaceDataOffset[size_t(s)][size_t(k)];
      std::vector<uint32_t> expected;
      for (int64_t f = 0; f < faces; ++f)
        for (int corner : {4, 2, 0})
          expected.push_back(DecodeU16BE(bsp.Bytes.data() + fo + 6 * f + corner));
      const bool wide = *std::max_element(expected.begin(), expected.end()) > 65534;
      ASSERT_EQ(idx.componentType, wide ? TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT
                                        : TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT);
      std::vector<uint32_t> got;
      if (wide) {
        got = Values<uint32_t>(model, p.indices, 1);
      } else {
        const std::vector<uint16_t> narrow = Values<uint16_t>(model, p.indices, 1);
        got.assign(narrow.begin(), narrow.end());
      }
      EXPECT_EQ(got, expected);
    }
  }
  EXPECT_EQ(next, primitives.size());
}

TEST(GlbReadBack, TheSampleInEveryCombination) {
  const LoadedBsp bsp = LoadBspFile(SAMPLE_TAG);
  for (const bool normals : {true, false})
    for (const bool texcoords : {true, false}) {
      SCOPED_TRACE(testing::Message() << "normals " << normals << ", texcoords " << texcoords);
      ExpectReadBackAsLoaded(bsp, {.Normals = normals, .TexCoords = texcoords}, "sample");
    }
}

TEST(GlbReadBack, TheBuilderCases) {
  for (const gltfcases::Case& c : gltfcases::Cases()) {
    SCOPED_TRACE(c.name);
    ExpectReadBackAsLoaded(LoadBsp(TagBytes(tagbuilder::Build(c.tag))),
                           {.Normals = c.normals, .TexCoords = c.texcoords}, "");
  }
}

// The .gltf and its .bin read as the GLB reads, to the last value, but for the buffer's uri: it
// names the .bin beside it, escaped so that a reader finds that file however it is named.
TEST(GltfReadBack, ThePairReadsAsTheGlb) {
  const testsupport::TempDir dir("vellumar-gltfreader");
  const fs::path gltf = dir / "level #1 100% caf\xC3\xA9.gltf";
  const fs::path bin = dir / "level #1 100% caf\xC3\xA9.bin";
  struct Case {
    std::string name;
    LoadedBsp bsp;
    ExportOptions options;
  };
  std::vector<Case> cases;
  cases.push_back({"sample", LoadBspFile(SAMPLE_TAG), {}});
  cases.push_back({"sample without normals", LoadBspFile(SAMPLE_TAG), {.Normals = false}});
  for (const gltfcases::Case& c : gltfcases::Cases())
    cases.push_back({c.name,
                     LoadBsp(TagBytes(tagbuilder::Build(c.tag))),
                     {.Normals = c.normals, .TexCoords = c.texcoords}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExportOptions options = c.options;
    options.Format = ExportFormat::kGltf;
    Export(c.bsp, options, false, ExportTarget::File(gltf));
    tinygltf::TinyGLTF reader;
    tinygltf::Model text, binary;
    std::string err, warn;
    ASSERT_TRUE(reader.LoadASCIIFromFile(&text, &err, &warn, gltf.string())) << err;
    EXPECT_EQ(warn, "");
    const std::string glb = BuildGlb(c.bsp, c.options).ToString();
    ASSERT_TRUE(reader.LoadBinaryFromMemory(&binary, &err, &warn,
                                            reinterpret_cast<const unsigned char*>(glb.data()),
                                            unsigned(glb.size())))
        << err;
    ASSERT_EQ(text.buffers.size(), binary.buffers.size());
    // A level without faces has no buffer; its .bin is there, empty, so no old one stays.
    EXPECT_EQ(fs::file_size(bin), binary.buffers.empty() ? 0 : binary.buffers[0].data.size());
    if (!text.buffers.empty()) {
      EXPECT_EQ(text.buffers[0].uri, "level%20%231%20100%25%20caf%C3%A9.bin");
      text.buffers[0].uri.clear();
    }
    EXPECT_TRUE(text == binary);
    EXPECT_EQ(testsupport::Listing(dir.Path()),
              (std::vector<std::string>{bin.filename().string(), gltf.filename().string()}));
  }
}

}  // namespace
}  // namespace vellumar
