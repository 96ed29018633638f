// The GLB and the .gltf pair as files: their chunks, the refusals that come before a byte is
// written, and their safe write. What their values read back as is in gltfreader_test, what the
// validator says in gltf.cmake.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bsp.h"
#include "convert.h"
#include "gltfexport.h"
#include "objexport.h"
#include "tagbuilder.h"
#include "testfiles.h"

namespace vellumar {
namespace {

using tagbuilder::Build;
using tagbuilder::Material;
using tagbuilder::Tag;
using tagbuilder::Vertex;
using testsupport::Contents;

namespace fs = std::filesystem;

LoadedBsp Load(const Tag& tag) {
  return LoadBsp(TagBytes(Build(tag)));
}

uint32_t U32(const std::string& b, size_t at) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= uint32_t(uint8_t(b[at + i])) << (8 * i);
  return v;
}

// n vertices on a slope, every third face reversed, so that no two records are alike.
Material Grid(const char* name, int n) {
  Material m;
  m.name_text = name;
  for (int i = 0; i < n; ++i)
    m.vertices.push_back({float(i % 100) / 3, float(i / 100) / 7, float(i) * 1e-3f, 0.6f, 0, -0.8f,
                          float(i % 10) / 10, float(i % 7) / 7});
  for (int i = 0; i + 2 < n; i += 3)
    m.faces.push_back({uint16_t(i), uint16_t(i + 1), uint16_t(n - 1 - i)});
  return m;
}

// Large enough that its first section is written by several threads at once.
Tag LargeTag() {
  Tag t;
  t.sections = {{{Grid("big\\first", 40000), Grid("big\\second", 40000)}, {}},
                {{Grid("small\\third", 5001)}, {}}};
  return t;
}

TEST(BuildGlb, HeaderAndChunksAreLaidOutAsTheFormatSays) {
  for (const Tag& tag : {LargeTag(), tagbuilder::Triangle()}) {
    const std::string glb = BuildGlb(Load(tag), {}).ToString();
    ASSERT_GE(glb.size(), 28u);
    EXPECT_EQ(glb.substr(0, 4), "glTF");
    EXPECT_EQ(U32(glb, 4), 2u);
    EXPECT_EQ(U32(glb, 8), glb.size());
    const uint32_t json = U32(glb, 12);
    EXPECT_EQ(glb.substr(16, 4), "JSON");
    EXPECT_EQ(json % 4, 0u);
    // The JSON padded with spaces, then the BIN chunk, its data a multiple of 4 long.
    const std::string text = glb.substr(20, json);
    EXPECT_EQ(text.find_first_not_of(' ', text.rfind('}') + 1), std::string::npos);
    const size_t bin = 20 + json;
    EXPECT_EQ(U32(glb, bin) % 4, 0u);
    EXPECT_EQ(glb.substr(bin + 4, 4), std::string("BIN\0", 4));
    EXPECT_EQ(bin + 8 + U32(glb, bin), glb.size());
  }
}

TEST(BuildGlb, ATagWithoutFacesIsANodeWithoutAMeshAndNoBinChunk) {
  Tag t = tagbuilder::Triangle();
  t.sections[0].materials[0].faces.clear();
  const std::string glb = BuildGlb(Load(t), {}).ToString();
  EXPECT_EQ(20 + U32(glb, 12), glb.size());
  EXPECT_EQ(glb.find("\"mesh\""), std::string::npos);
  EXPECT_EQ(glb.find("\"buffers\""), std::string::npos);
  EXPECT_NE(glb.find("\"nodes\":[{}]"), std::string::npos);
}

TEST(BuildGlb, ThreadsChangeNeitherTheBytesNorTheErrorReported) {
  tagbuilder::Layout l;
  std::vector<uint8_t> bytes = Build(LargeTag(), &l);
  const LoadedBsp bsp = LoadBsp(TagBytes(bytes));
  const std::string one = BuildGlb(bsp, {}, {}, 1).ToString();
  for (unsigned threads : {2u, 4u, 8u})
    EXPECT_TRUE(BuildGlb(bsp, {}, {}, threads).ToString() == one);

  // Two bad values in different chunks: the first in file order is reported, on any thread count.
  tagbuilder::PutBitsLE(bytes, l.vertex_data[1] + 56 * 30000 + 4, 0x7FC00000);
  tagbuilder::PutBitsLE(bytes, l.vertex_data[0] + 56 * 20000 + 52, 0x7F800000);
  const LoadedBsp bad = LoadBsp(TagBytes(bytes));
  for (unsigned threads : {1u, 4u, 8u}) {
    try {
      BuildGlb(bad, {}, {}, threads);
      ADD_FAILURE() << "built";
    } catch (const TagError& e) {
      EXPECT_EQ(e.Number(), kErrOverflow);
      EXPECT_EQ(e.Offset(), l.vertex_data[0] + 56 * 20000 + 52) << e.Description();
    }
  }
}

// A glTF primitive indexes its own vertices only, where the OBJ numbers across the file.
TEST(BuildGlb, AnIndexPastTheMaterialsVerticesIsATagErrorNamingItsFace) {
  Tag t;
  Material ok = Grid("s0\\fine", 6);
  Material past = Grid("s1\\reaches", 6);
  past.faces.push_back({1, 2, 3});
  past.faces.push_back({0, 6, 1});  // corner at record offset 2 names vertex 6 of 6
  t.sections = {{{ok}, {}}, {{past}, {}}};
  tagbuilder::Layout l;
  const LoadedBsp bsp = LoadBsp(TagBytes(Build(t, &l)));
  EXPECT_NO_THROW(BuildObjText(bsp, {}));
  try {
    BuildGlb(bsp, {});
    ADD_FAILURE() << "built";
  } catch (const TagError& e) {
    EXPECT_EQ(e.Number(), kErrOutOfRange);
    EXPECT_EQ(e.Offset(), l.face_data[1] + 6 * 3 + 2);
    for (const char* w : {"face 3 ", "\"reaches\"", "section 1", "vertex 6", "has 6 vertices"})
      EXPECT_NE(e.Description().find(w), std::string::npos) << w << " in " << e.Description();
  }
}

// A file whose length field could not hold its size is refused from the counts alone, before
// any record is read: here thousands of materials share one run of 65535 vertices.
TEST(BuildGlb, AFileOf4GiBOrMoreIsRefusedBeforeAnythingIsRead) {
  Tag t;
  Material m;
  m.name_text = "shared\\run";
  m.vertices.assign(65535, Vertex{1, 2, 3});
  m.faces = {{0, 1, 2}};
  t.sections = {{{m}, {}}};
  LoadedBsp bsp = Load(t);
  const size_t copies = 3300;  // 3300 x 65535 x 32 bytes: 6.9 GB
  bsp.SectionMaterialCount[0] = int32_t(copies);
  // Each value is copied out first: assign() may free the storage a reference into it points at.
  for (auto* table : {&bsp.VertexCount, &bsp.FaceDataBytes}) {
    const int32_t first = (*table)[0][0];
    (*table)[0].assign(copies, first);
  }
  for (auto* table : {&bsp.VertexDataOffset, &bsp.FaceDataOffset}) {
    const int64_t first = (*table)[0][0];
    (*table)[0].assign(copies, first);
  }
  const std::string name = bsp.MaterialName[0];
  bsp.MaterialName.assign(copies, name);
  const fs::path target =
      fs::temp_directory_path() / ("vellumar_big_" + std::to_string(::getpid()) + ".glb");
  for (bool normals : {true, false}) {
    try {
      Export(bsp, {.Normals = normals, .TexCoords = true, .Format = ExportFormat::kGlb}, false,
             ExportTarget::File(target));
      ADD_FAILURE() << "written";
    } catch (const TagError& e) {
      EXPECT_EQ(e.Number(), kErrOverflow);
      EXPECT_NE(e.Description().find("below 4 GiB"), std::string::npos) << e.Description();
    }
    EXPECT_FALSE(fs::exists(target));
  }
}

TEST(OutputFileName, AppendsGlbUnlessTheNameEndsInIt) {
  const struct {
    const char* chosen;
    const char* file;
  } cases[] = {
      {"level", "level.glb"},
      {"level.glb", "level.glb"},
      {"LEVEL.GLB", "LEVEL.GLB"},
      {"level.Glb", "level.Glb"},
      {"level.obj", "level.obj.glb"},
      {"glb", "glb.glb"},
      {".glb", ".glb"},
      {"dir.glb/level", "dir.glb/level.glb"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(OutputFileName(c.chosen, ExportFormat::kGlb), fs::path(c.file)) << c.chosen;
}

TEST(OutputFileName, AppendsGltfUnlessTheNameEndsInItAndPutsTheBinBeside) {
  const struct {
    const char* chosen;
    const char* file;
    const char* bin;
  } cases[] = {
      {"level", "level.gltf", "level.bin"},
      {"LEVEL.GLTF", "LEVEL.GLTF", "LEVEL.bin"},
      {"level.glb", "level.glb.gltf", "level.glb.bin"},
      {".gltf", ".gltf", ".bin"},
      {"dir.gltf/level", "dir.gltf/level.gltf", "dir.gltf/level.bin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OutputFileName(c.chosen, ExportFormat::kGltf), fs::path(c.file)) << c.chosen;
    EXPECT_EQ(GltfBinFileName(OutputFileName(c.chosen, ExportFormat::kGltf)), fs::path(c.bin))
        << c.chosen;
  }
}

class ExportGlbFileTest : public testing::Test {
 protected:
  std::vector<std::string> Listing() const { return testsupport::Listing(dir_.Path()); }

  const testsupport::TempDir dir_{"vellumar-gltfexport-test"};
};

TEST_F(ExportGlbFileTest, WritesTheBytesOfBuildGlbAtTheirOffsetsOrNothing) {
  tagbuilder::Layout l;
  std::vector<uint8_t> bytes = Build(LargeTag(), &l);
  const fs::path target = dir_ / "level.glb";
  std::ofstream(target) << "old";
  const struct {
    ExportOptions options;
    unsigned threads;
  } sets[] = {{{true, true}, 1}, {{false, true}, 4}, {{true, false}, 8}};
  for (const auto& [options, threads] : sets) {
    const LoadedBsp bsp = LoadBsp(TagBytes(bytes));
    std::vector<int32_t> sections;
    ExportOptions glb = options;
    glb.Format = ExportFormat::kGlb;
    Export(
        bsp, glb, false, ExportTarget::File(target), [&](int32_t s) { sections.push_back(s); },
        threads);
    EXPECT_TRUE(Contents(target) == BuildGlb(bsp, options).ToString());
    EXPECT_EQ(sections, (std::vector<int32_t>{0, 1}));
    EXPECT_EQ(Listing(), std::vector<std::string>{"level.glb"});
  }

  // A folder that does not exist is the OBJ's file error.
  try {
    Export(LoadBsp(TagBytes(bytes)), {.Format = ExportFormat::kGlb}, false,
           ExportTarget::File(dir_ / "missing" / "level.glb"));
    ADD_FAILURE() << "written";
  } catch (const TagError& e) {
    EXPECT_EQ(e.Number(), kErrFileAccess);
  }

  // A bad index far into the data: the file keeps its last contents and no temporary is left.
  const std::string before = Contents(target);
  tagbuilder::PutU16BE(bytes, l.face_data[2] + 6 * 1000, 5001);
  const LoadedBsp bad = LoadBsp(TagBytes(bytes));
  for (unsigned threads : {1u, 4u}) {
    EXPECT_THROW(Export(bad, {true, true, ExportFormat::kGlb}, false, ExportTarget::File(target),
                        {}, threads),
                 TagError);
    EXPECT_TRUE(Contents(target) == before);
    EXPECT_EQ(Listing(), std::vector<std::string>{"level.glb"});
  }
}

// The buffer's uri as the JSON holds it, from the first "uri" on.
std::string UriIn(const std::string& json) {
  const size_t at = json.find(R"("uri":")");
  if (at == std::string::npos) return "(none)";
  const size_t from = at + 7;
  return json.substr(from, json.find('"', from) - from);
}

// Every byte outside the unreserved set is percent-encoded, the sub-delimiters that URIs allow in
// a path too, since readers differ on which of them they decode; the name's UTF-8 byte by byte.
TEST_F(ExportGlbFileTest, TheGltfNamesItsBinByAnEscapedUri) {
  const LoadedBsp bsp = Load(tagbuilder::Triangle());
  const struct {
    fs::path name;
    const char* uri;
  } cases[] = {
      {u8"plain-name_1.2~.gltf", "plain-name_1.2~.bin"},
      {u8"my level #2 100%.gltf", "my%20level%20%232%20100%25.bin"},
      {u8"a+b&c=d;e,f'g(h)!$@[].gltf", "a%2Bb%26c%3Dd%3Be%2Cf%27g%28h%29%21%24%40%5B%5D.bin"},
      {u8"caf\u00e9 \u6c34.GLTF", "caf%C3%A9%20%E6%B0%B4.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    Export(bsp, {.Format = ExportFormat::kGltf}, false, ExportTarget::File(dir_ / c.name));
    EXPECT_EQ(UriIn(Contents(dir_ / c.name)), c.uri);
    EXPECT_TRUE(fs::exists(dir_ / GltfBinFileName(c.name)));
    fs::remove(dir_ / c.name);
    fs::remove(dir_ / GltfBinFileName(c.name));
  }
}

// The pair is the GLB's data and JSON, and a tag that fails leaves both old files as they were.
TEST_F(ExportGlbFileTest, TheGltfPairHoldsTheGlbsDataOrNothingChanges) {
  tagbuilder::Layout l;
  std::vector<uint8_t> bytes = Build(LargeTag(), &l);
  std::ofstream(dir_ / "level.gltf") << "old gltf";
  std::ofstream(dir_ / "level.bin") << "old bin";
  const LoadedBsp bsp = LoadBsp(TagBytes(bytes));
  std::vector<int32_t> sections;
  Export(bsp, {true, true, ExportFormat::kGltf}, false, ExportTarget::File(dir_ / "level.gltf"),
         [&](int32_t s) { sections.push_back(s); });
  EXPECT_EQ(sections, (std::vector<int32_t>{0, 1}));
  const std::string glb = BuildGlb(bsp, {}).ToString();
  const std::string bin = Contents(dir_ / "level.bin");
  ASSERT_GT(bin.size(), 0u);
  EXPECT_TRUE(glb.ends_with(bin));
  // The GLB's JSON chunk, padded with spaces, is the .gltf but for the buffer's uri.
  std::string json = glb.substr(20, U32(glb, 12));
  json.erase(json.find_last_not_of(' ') + 1);
  const std::string buffer = R"("buffers":[{)";
  json.insert(json.find(buffer) + buffer.size(), R"("uri":"level.bin",)");
  EXPECT_EQ(Contents(dir_ / "level.gltf"), json);

  const std::string old_gltf = Contents(dir_ / "level.gltf");
  tagbuilder::PutU16BE(bytes, l.face_data[2] + 6 * 1000, 5001);
  EXPECT_THROW(Export(LoadBsp(TagBytes(bytes)), {.Format = ExportFormat::kGltf}, false,
                      ExportTarget::File(dir_ / "level.gltf")),
               TagError);
  EXPECT_EQ(Contents(dir_ / "level.gltf"), old_gltf);
  EXPECT_TRUE(Contents(dir_ / "level.bin") == bin);
  EXPECT_EQ(Listing(), (std::vector<std::string>{"level.bin", "level.gltf"}));
}

}  // namespace
}  // namespace vellumar
