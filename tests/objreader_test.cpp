// The OBJ files read back by tinyobjloader: what another program sees must be what was written.
#include <gtest/gtest.h>
#include <tiny_obj_loader.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "bsp.h"
#include "convert.h"
#include "objexport.h"
#include "tagbuilder.h"
#include "testfiles.h"

namespace vellumar {
namespace {

namespace fs = std::filesystem;

class ObjReaderTest : public testing::Test {
 protected:
  // Writes the OBJ of bsp, reads it back and checks it against the tag's own records. Given
  // materials, the library is written too, and these are the materials it must come back with.
  void ExpectReadBackAsWritten(const LoadedBsp& bsp, ExportOptions options,
                               const std::vector<std::string>& materials = {}) {
    // Named as users name their files, with a space and a byte above 127.
    const fs::path path = dir_ / "my l\xE9vel.obj";
    if (materials.empty()) {
      WriteObjFile(path, BuildObjText(bsp, options));
    } else {
      options.MaterialLibrary = MtlFileName(path);
      Export(bsp, options, true, ExportTarget::File(path));
    }
    tinyobj::ObjReaderConfig config;
    config.triangulate = false;
    tinyobj::ObjReader reader;
    ASSERT_TRUE(reader.ParseFromFile(path.string(), config)) << reader.Error();
    const tinyobj::attrib_t& attrib = reader.GetAttrib();
    const std::vector<tinyobj::shape_t>& shapes = reader.GetShapes();
    EXPECT_EQ(reader.Warning().find("aterial"), std::string::npos) << reader.Warning();
    ASSERT_EQ(reader.GetMaterials().size(), materials.size());
    for (size_t i = 0; i < materials.size(); ++i)
      EXPECT_EQ(reader.GetMaterials()[i].name, materials[i]);

    size_t vertices = 0;
    std::vector<std::string> names;
    for (int32_t s = 0; s < bsp.SectionCount; ++s)
      for (int32_t count : bsp.VertexCount[size_t(s)]) vertices += size_t(count);
    EXPECT_EQ(attrib.vertices.size(), 3 * vertices);
    EXPECT_EQ(attrib.normals.size(), options.Normals ? 3 * vertices : 0);
    EXPECT_EQ(attrib.texcoords.size(), options.TexCoords ? 2 * vertices : 0);
    ASSERT_EQ(shapes.size(), bsp.MaterialName.size());

    size_t running = 0, base = 0, faces = 0;
    for (int32_t s = 0; s < bsp.SectionCount; ++s) {
      for (int32_t k = 0; k < bsp.SectionMaterialCount[size_t(s)]; ++k, ++running) {
        SCOPED_TRACE(testing::Message() << "material " << running);
        const tinyobj::mesh_t& mesh = shapes[running].mesh;
        EXPECT_EQ(shapes[running].name, bsp.MaterialName[running]);
        const size_t count = size_t(bsp.FaceDataBytes[size_t(s)][size_t(k)] / 6);
        ASSERT_EQ(mesh.num_face_vertices.size(), count);
        // Every face has its group's material; an empty name stands as "_".
        const std::string& name = bsp.MaterialName[running];
        const auto material =
            std::find(materials.begin(), materials.end(), name.empty() ? "_" : name);
        if (!materials.empty()) {
          ASSERT_NE(material, materials.end()) << name;
        }
        const int expected_material = materials.empty() ? -1 : int(material - materials.begin());
        ASSERT_EQ(mesh.material_ids, std::vector<int>(count, expected_material));
        ASSERT_EQ(mesh.indices.size(), 3 * count);
        faces += count;
        // The corners come back reversed and numbered over the file, normal and texture
        // coordinate with the vertex's own number.
        for (size_t f = 0; f < count; ++f) {
          ASSERT_EQ(mesh.num_face_vertices[f], 3);
          for (size_t c = 0; c < 3; ++c) {
            const tinyobj::index_t& i = mesh.indices[3 * f + c];
            const int64_t at =
                bsp.FaceDataOffset[size_t(s)][size_t(k)] + 6 * int64_t(f) + 4 - 2 * int64_t(c);
            const int expected = int(base + ReadU16BE(bsp.Bytes, at));
            // The corners keep all three numbers when the lines they name are left out.
            ASSERT_EQ(i.vertex_index, expected);
            ASSERT_EQ(i.normal_index, expected);
            ASSERT_EQ(i.texcoord_index, expected);
          }
        }
        // Positions come back times 100, the rest unchanged, to the digits written.
        const int64_t vo = bsp.VertexDataOffset[size_t(s)][size_t(k)];
        for (size_t v = 0; v < size_t(bsp.VertexCount[size_t(s)][size_t(k)]); ++v) {
          const int64_t r = vo + 56 * int64_t(v);
          for (int a = 0; a < 3; ++a) {
            const float p = ReadFloat(bsp.Bytes, r + 4 * a) * 100.0f;
            ASSERT_NEAR(attrib.vertices[3 * (base + v) + size_t(a)], p,
                        1e-6 * std::fabs(p) + 1e-30);
          }
          if (options.Normals) {
            for (int a = 0; a < 3; ++a)
              ASSERT_NEAR(attrib.normals[3 * (base + v) + size_t(a)],
                          ReadFloat(bsp.Bytes, r + 12 + 4 * a), 1e-6);
          }
          if (options.TexCoords) {
            for (int a = 0; a < 2; ++a)
              ASSERT_NEAR(attrib.texcoords[2 * (base + v) + size_t(a)],
                          ReadFloat(bsp.Bytes, r + 48 + 4 * a), 1e-6);
          }
        }
        base += size_t(bsp.VertexCount[size_t(s)][size_t(k)]);
      }
    }
    EXPECT_GT(faces, 0u);
  }

  const testsupport::TempDir dir_{"vellumar-objreader-test"};
};

TEST_F(ObjReaderTest, ReadsTheSampleBackAsWritten) {
  const LoadedBsp bsp = LoadBspFile(SAMPLE_TAG);
  EXPECT_EQ(bsp.MaterialName,
            (std::vector<std::string>{"stone_floor", "rock_wall", "glass_roof", "metal_ring"}));
  EXPECT_GE(bsp.SectionCount, 2);
  // A few hundred vertices with unit normals and texture coordinates within 0 to 1.
  size_t vertices = 0;
  for (int32_t s = 0; s < bsp.SectionCount; ++s) {
    for (size_t k = 0; k < bsp.VertexCount[size_t(s)].size(); ++k) {
      for (int64_t v = 0; v < bsp.VertexCount[size_t(s)][k]; ++v, ++vertices) {
        const int64_t r = bsp.VertexDataOffset[size_t(s)][k] + 56 * v;
        const float nx = ReadFloat(bsp.Bytes, r + 12), ny = ReadFloat(bsp.Bytes, r + 16),
                    nz = ReadFloat(bsp.Bytes, r + 20);
        ASSERT_NEAR(std::sqrt(nx * nx + ny * ny + nz * nz), 1.0f, 1e-6f) << r;
        for (int64_t uv = 48; uv <= 52; uv += 4) {
          ASSERT_GE(ReadFloat(bsp.Bytes, r + uv), 0.0f) << r;
          ASSERT_LE(ReadFloat(bsp.Bytes, r + uv), 1.0f) << r;
        }
      }
    }
  }
  EXPECT_GE(vertices, 200u);
  EXPECT_LE(vertices, 1000u);

  ExpectReadBackAsWritten(bsp, {true, true});
  ExpectReadBackAsWritten(bsp, {true, false});
  ExpectReadBackAsWritten(bsp, {false, true});
  ExpectReadBackAsWritten(bsp, {true, true}, bsp.MaterialName);
  ExpectReadBackAsWritten(bsp, {false, false}, bsp.MaterialName);
}

TEST_F(ObjReaderTest, ReadsABuilderTagBackAsWritten) {
  tagbuilder::Tag t;
  tagbuilder::Material a;
  a.name_text = "levels\\test\\shaders\\stone floor";
  a.vertices = {{0, 0, 0, 0, 0, 1, 0, 0},
                {1, 0, 0, 0, 0, 1, 1, 0},
                {1, 1, 0, 0, 0, 1, 1, 1},
                {0, 1, 0, 0, 0, 1, 0, 1}};
  a.faces = {{2, 1, 0}, {3, 2, 0}};
  tagbuilder::Material b = a;
  b.name_text = "other\\rock wall";
  for (auto& v : b.vertices) v.pz = 0.5f;
  b.faces = {{0, 1, 2}};
  // A name left empty by its last backslash, and one with bytes above 127.
  tagbuilder::Material unnamed = b, accented = a;
  unnamed.name_text = "shaders\\";
  accented.name_text = "caf\xE9 \xFF";
  t.sections = {{{a}, {}}, {{b, a, unnamed}, {}}, {{accented, b}, {}}};
  const LoadedBsp bsp = LoadBsp(TagBytes(tagbuilder::Build(t)));
  ExpectReadBackAsWritten(bsp, {true, true});
  ExpectReadBackAsWritten(bsp, {true, true}, {"stone_floor", "rock_wall", "_", "caf\xE9_\xFF"});
}

}  // namespace
}  // namespace vellumar
