/*
 * Tests the BSP tag loader and material name extraction against tags assembled in memory. A test
 * describes a Tag, Build turns it into bytes and, on request, fills a Layout with the position of
 * each part, and LoadBsp walks those bytes. The tests then check counts, names and data offsets in
 * the LoadedBsp, or the number and offset of the TagError that stopped the walk. Expected offsets
 * are written as sums of element sizes, so a change to the tag layout has to be carried into them
 * by hand. BuildObjText serves as a comparison of two loads as a whole.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
#include "alloc_probe.h"
#endif
#include "bsp.h"
#include "objexport.h"
#include "tagbuilder.h"
#include "testfiles.h"

namespace vellumar {
namespace {

using tagbuilder::Build;
using tagbuilder::Layout;
using tagbuilder::Mat;
using tagbuilder::Material;
using tagbuilder::Row;
using tagbuilder::Section;
using tagbuilder::Tag;
using Bytes = std::vector<uint8_t>;

LoadedBsp Load(const Bytes& bytes) {
  return LoadBsp(TagBytes(bytes));
}
// For tests that need no positions; those that patch a field or check an offset call Build
// themselves with a Layout.
LoadedBsp Load(const Tag& tag) {
  return Load(Build(tag));
}

// An empty result means the load succeeded. An exception of another type is not caught here and
// fails the calling test.
std::optional<TagError> LoadError(const Bytes& bytes) {
  try {
    Load(bytes);
  } catch (const TagError& e) {
    return e;
  }
  return std::nullopt;
}

// Two sections of one material each, with a reference, child elements and all three runs, so
// that every step of the walk has something to pass over.
Tag TwoSections() {
  Tag t = tagbuilder::Triangle();
  t.ref_paths = {"refs\\one"};
  // Tables 1, 3 and 8 hold 12 + 2 * 8 + 16 = 44 bytes of elements. Values in kFieldCases that sit
  // close to 2^31 are worked out for these counts, so changing them can turn an overflow case into
  // a different one.
  t.child_counts = {1, 0, 2, 0, 0, 0, 0, 1};
  t.run_a = t.run_b = t.run_c = 1;
  Material m = Mat("shaders\\second", Row(3), {{0, 1, 2}});
  m.extra_bytes = 8;
  t.sections.push_back({{m}, {}});
  return t;
}

TEST(LoadBsp, FollowsTheWorkedExample) {
  Tag t;
  t.lead_path = "a\\b\\c";
  t.ref_paths = {"0123456789", "wxyz"};
  t.child_counts = {1, 0, 0, 0, 0, 0, 0, 0};
  t.run_b = 1;
  Material m0 = Mat("ab\\c de", Row(2), {{0, 1, 1}, {1, 0, 0}});
  m0.extra_bytes = 40;
  Material m1 = Mat("x y", Row(1), {{0, 0, 0}, {0, 0, 0}});
  t.sections = {{{m0, m1}, {}}};
  Layout l;
  const Bytes bytes = Build(t, &l);
  // 713 bytes with an empty lead path, 5 for this one, and per reference 20 bytes, its path and
  // one more byte: 713 + 5 + (20 + 11) + (20 + 5) = 774.
  ASSERT_EQ(l.child_tables_offset, 774);
  // Eight child tables of 12 bytes, one 12-byte child element, one 16-byte run B element and four
  // 6-byte faces: 774 + 96 + 12 + 16 + 24 = 922.
  ASSERT_EQ(l.section_base, 922);

  // The one section element takes 32 bytes (922 + 32 = 954) and the two material elements 256
  // each. D is where the first material's own data begins, its name text first.
  const int64_t D = 954 + 512;
  // The first material's data is 7 + 1 bytes of name, 2 * 56 of vertices and 40 extra bytes, 160
  // in all; the second name follows directly.
  ASSERT_EQ(l.name_text, (std::vector<int64_t>{D, D + 160}));

  const LoadedBsp bsp = Load(bytes);
  EXPECT_EQ(bsp.SectionCount, 1);
  EXPECT_EQ(bsp.SectionMaterialCount, std::vector<int32_t>{2});
  EXPECT_EQ(bsp.MaterialName, (std::vector<std::string>{"c_de", "x_y"}));
  EXPECT_EQ(bsp.VertexCount[0], (std::vector<int32_t>{2, 1}));
  EXPECT_EQ(bsp.VertexDataOffset[0], (std::vector<int64_t>{D + 8, D + 164}));
  // Faces lie ahead of the sections in one shared block. The second material starts behind the
  // first one's two faces, so 898 + 2 * 6 = 910.
  EXPECT_EQ(bsp.FaceDataOffset[0], (std::vector<int64_t>{898, 910}));
  EXPECT_EQ(bsp.FaceDataBytes[0], (std::vector<int32_t>{12, 12}));

  // A following section's material elements start at D + 220 (its section element moves the
  // first section's elements on by 32).
  t.sections.push_back({{Mat("z", Row(1))}, {}});
  const LoadedBsp two = Load(t);
  const int64_t D2 = 954 + 32 + 512;
  EXPECT_EQ(two.VertexDataOffset[0], (std::vector<int64_t>{D2 + 8, D2 + 164}));
  // The second material's vertices end at 164 + 56 = 220. Then come the new section's 256-byte
  // material element and the 2 bytes of its name.
  EXPECT_EQ(two.VertexDataOffset[1], std::vector<int64_t>{D2 + 220 + 256 + 2});
  EXPECT_EQ(two.MaterialName, (std::vector<std::string>{"c_de", "x_y", "z"}));
}

TEST(LoadBsp, FindsTheFaceBlockBehindTheVariablePart) {
  struct Case {
    const char* name;
    std::string lead_path;
    std::vector<std::string> refs;
    std::array<uint32_t, 8> child_counts;
    uint32_t run_a, run_b, run_c;
    // Written out as a sum: 713, the lead path, the references, 96 for the child tables, then the
    // child elements and runs. Child elements measure 12, 16, 8, 8, 20, 12, 24 and 16 bytes. With
    // one element per table only their total of 116 is checked; the counts 1 to 8 also catch sizes
    // assigned to the wrong table.
    int64_t face_base;
  } cases[] = {
      {"nothing but an empty lead path", "", {}, {}, 0, 0, 0, 713 + 96},
      {"lead path", "abc", {}, {}, 0, 0, 0, 716 + 96},
      {"references, one with an empty path", "abc", {"", "xy"}, {}, 0, 0, 0, 716 + 40 + 1 + 3 + 96},
      {"one element in each child table",
       "",
       {},
       {1, 1, 1, 1, 1, 1, 1, 1},
       0,
       0,
       0,
       713 + 96 + 116},
      {"child counts weighed by element size",
       "",
       {},
       {1, 2, 3, 4, 5, 6, 7, 8},
       0,
       0,
       0,
       713 + 96 + 12 + 32 + 24 + 32 + 100 + 72 + 168 + 128},
      {"runs A to C", "", {}, {}, 1, 2, 3, 713 + 96 + 6 + 32 + 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tag t = tagbuilder::Triangle();
    t.lead_path = c.lead_path;
    t.ref_paths = c.refs;
    t.child_counts = c.child_counts;
    t.run_a = c.run_a, t.run_b = c.run_b, t.run_c = c.run_c;
    const LoadedBsp bsp = Load(t);
    // The triangle's faces start at index 0, so its face offset is the base of the block itself.
    EXPECT_EQ(bsp.FaceDataOffset[0][0], c.face_base);
    // A correct name shows that the walk also got past the face block to the section, its material
    // element and the text.
    EXPECT_EQ(bsp.MaterialName[0], "test_triangle");
  }
}

TEST(LoadBsp, SectionsWithoutMaterialsAreSkippedAndNamesRunAcrossSections) {
  Tag t;
  Material b = Mat("b", Row(2));
  b.extra_bytes = 24;
  t.sections = {{{Mat("levels\\a\\first one", Row(3)), b}, {}},
                {{}, {}},
                {{Mat("x\\third", Row(1))}, {}},
                {{}, {}}};
  Layout l;
  const LoadedBsp bsp = Load(Build(t, &l));

  EXPECT_EQ(bsp.SectionCount, 4);
  EXPECT_EQ(bsp.SectionMaterialCount, (std::vector<int32_t>{2, 0, 1, 0}));
  EXPECT_EQ(bsp.MaterialName, (std::vector<std::string>{"first_one", "b", "third"}));
  // The third section's elements start right behind the first section's data.
  const int64_t first_section_end = l.vertex_data[1] + 2 * 56 + 24;
  // The empty second section adds nothing between them. 256 is the material element, 8 the seven
  // characters of the name text plus one byte.
  EXPECT_EQ(bsp.VertexDataOffset[2], std::vector<int64_t>{first_section_end + 256 + 8});
  // A section without materials still needs its own empty entry in each table, or indexing by
  // section number would go wrong for the sections after it.
  for (int32_t s = 0; s < bsp.SectionCount; ++s) {
    const size_t n = size_t(bsp.SectionMaterialCount[size_t(s)]);
    EXPECT_EQ(bsp.VertexCount[size_t(s)].size(), n);
    EXPECT_EQ(bsp.VertexDataOffset[size_t(s)].size(), n);
    EXPECT_EQ(bsp.FaceDataOffset[size_t(s)].size(), n);
    EXPECT_EQ(bsp.FaceDataBytes[size_t(s)].size(), n);
  }
}

TEST(ExtractMaterialName, KeepsTheLastPieceWithSpacesAndControlBytesAsUnderscores) {
  struct Case {
    std::string text, name;
  } cases[] = {
      {"rock", "rock"},
      {"shaders\\rock wall", "rock_wall"},
      {"levels\\a b\\c\\d e f", "d_e_f"},
      {"shaders\\", ""},
      {"\\", ""},
      {"a\tb\rc\nd", "a_b_c_d"},
      {std::string("a\0b", 3), "a_b"},
      {"x\r\nv 1 2 3\r\nf 1 1 1", "x__v_1_2_3__f_1_1_1"},  // no OBJ lines smuggled in
      {"\x01\x1F\x7F\xE9", "__\x7F\xE9"},                  // other bytes stay as they are
  };
  for (const Case& c : cases) EXPECT_EQ(ExtractMaterialName(c.text, 0), c.name) << c.text;

  try {
    // An empty text is an error, unlike a text ending in a backslash, which gives an empty name.
    // The offset passed in comes back in the error.
    ExtractMaterialName("", 1234);
    FAIL() << "an empty text gave a name";
  } catch (const TagError& e) {
    EXPECT_EQ(e.Number(), kErrOutOfRange);
    EXPECT_EQ(e.Offset(), 1234);
  }
}

TEST(LoadBsp, NamesAreTakenFromTheTagBytes) {
  Tag t;
  // The length 7 is needed because the string constructor would otherwise stop at the zero byte.
  // Equal names are kept as separate entries, and the empty last name does not stop the load.
  t.sections = {{{Mat("a\\rock", Row(1)), Mat(std::string("b\\ro\0ck", 7), Row(1)),
                  Mat("c\\rock", Row(1)), Mat("ends\\", Row(1))},
                 {}}};
  EXPECT_EQ(Load(t).MaterialName, (std::vector<std::string>{"rock", "ro_ck", "rock", ""}));
}

TEST(LoadBsp, ALoadReplacesThePreviousOneOnlyWhenItCompletes) {
  Tag big = TwoSections();
  LoadedBsp bsp = Load(big);
  const std::string first_text = BuildObjText(bsp, {}).ToString();

  Tag small;
  small.sections = {{{Mat("only\\one", Row(3), {{0, 1, 2}})}, {}}};
  bsp = Load(small);
  EXPECT_EQ(bsp.SectionCount, 1);
  EXPECT_EQ(bsp.MaterialName, std::vector<std::string>{"one"});
  EXPECT_EQ(bsp.VertexCount, (std::vector<std::vector<int32_t>>{{3}}));
  // Comparing with a fresh load shows that nothing of the larger tag is left behind in the reused
  // object.
  EXPECT_EQ(BuildObjText(bsp, {}).ToString(), BuildObjText(Load(small), {}).ToString());

  bsp = Load(big);
  Bytes bad = Build(big);
  tagbuilder::PutU32BE(bad, 324, 0);
  // Load throws while the right-hand side is evaluated, before the assignment begins, so bsp keeps
  // the big tag's data.
  EXPECT_THROW(bsp = Load(bad), TagError);
  EXPECT_EQ(bsp.MaterialName, (std::vector<std::string>{"test_triangle", "second"}));
  EXPECT_EQ(BuildObjText(bsp, {}).ToString(), first_text);
}

// One stored field set to a value, and the error the load must stop with.
struct FieldCase {
  const char* name;
  // Where to write the value, as a function because many positions are known only once Build has
  // filled the Layout.
  int64_t (*at)(const Layout&);
  uint32_t value;
  // 6 stands for a value, sum or product that does not fit a signed 32-bit integer, 9 for an index
  // outside the file or a tag with no geometry.
  int number;
  int64_t (*offset)(const Layout&);  // where the error points; nullptr: not checked
};

// A lambda without captures converts to the plain function pointer FieldCase holds. The cast to
// void keeps fixed positions such as AT(72) from leaving the parameter unused.
#define AT(expr) [](const Layout& l) -> int64_t { return (void)l, (expr); }

// Indices of the two materials in Layout's tables.
constexpr size_t kM0 = 0;
constexpr size_t kM1 = 1;

// Limit values sit right at the edge. 713 + 2147482935 is exactly 2^31, and 12 * 178956971 is
// 2147483652, just over 2^31 - 1. With 178956970 the product fits with 7 to spare, so adding the
// other tables' elements overflows. With 178956959 the elements and the 96 table bytes come to
// 2147483636, which fits, and the load fails only when it reads the section's material count. The
// material total overflows because the first section already contributed 1.
const FieldCase kFieldCases[] = {
    // Stored values of 2^31 and more.
    {"lead path length", AT(72), 0x80000000, 6, AT(72)},
    {"reference count", AT(228), 0x80000000, 6, AT(228)},
    {"run A count", AT(252), 0x80000000, 6, AT(252)},
    {"run B count", AT(288), 0x80000000, 6, AT(288)},
    {"run C count", AT(300), 0x80000000, 6, AT(300)},
    {"face record count", AT(312), 0x80000000, 6, AT(312)},
    {"section count", AT(324), 0x80000000, 6, AT(324)},
    {"child count 1", AT(l.child_tables_offset), 0x80000000, 6, AT(l.child_tables_offset)},
    {"child count 8", AT(l.child_tables_offset + 84), 0x80000000, 6,
     AT(l.child_tables_offset + 84)},
    {"material count", AT(l.section_base + 20), 0x80000000, 6, AT(l.section_base + 20)},
    {"name length", AT(l.material_element[kM0] + 8), 0x80000000, 6,
     AT(l.material_element[kM0] + 8)},
    {"first face", AT(l.material_element[kM0] + 20), 0x80000000, 6,
     AT(l.material_element[kM0] + 20)},
    {"face count", AT(l.material_element[kM0] + 24), 0x80000000, 6,
     AT(l.material_element[kM0] + 24)},
    {"vertex count", AT(l.material_element[kM0] + 180), 0x80000000, 6,
     AT(l.material_element[kM0] + 180)},
    {"vertex run size", AT(l.material_element[kM0] + 216), 0x80000000, 6,
     AT(l.material_element[kM0] + 216)},
    {"extra run size", AT(l.material_element[kM0] + 236), 0xFFFFFFFF, 6,
     AT(l.material_element[kM0] + 236)},
    // 32-bit sums and products.
    {"lead path size", AT(72), 0x7FFFFFFF, 6, AT(72)},
    {"reference base", AT(72), 2147482935, 6, AT(72)},
    // One less and the base just fits, but the first reference read lies beyond 2^31.
    {"reference base that fits", AT(72), 2147482934, 6, AT(int64_t(INT32_MAX) + 8)},
    {"12 x child count 1", AT(l.child_tables_offset), 178956971, 6, AT(l.child_tables_offset)},
    {"24 x child count 7", AT(l.child_tables_offset + 72), 89478486, 6,
     AT(l.child_tables_offset + 72)},
    {"size of the child tables", AT(l.child_tables_offset), 178956970, 6,
     AT(l.child_tables_offset)},
    {"6 x run A", AT(252), 357913942, 6, AT(252)},
    {"16 x run B", AT(288), 134217728, 6, AT(288)},
    {"8 x run C", AT(300), 268435456, 6, AT(300)},
    {"6 x face record count", AT(312), 357913942, 6, AT(312)},
    {"material total", AT(l.section_base + 32 + 20), 0x7FFFFFFF, 6, AT(l.section_base + 32 + 20)},
    {"name size", AT(l.material_element[kM0] + 8), 0x7FFFFFFF, 6, AT(l.material_element[kM0] + 8)},
    {"6 x first face", AT(l.material_element[kM0] + 20), 357913942, 6,
     AT(l.material_element[kM0] + 20)},
    {"6 x face count", AT(l.material_element[kM0] + 24), 357913942, 6,
     AT(l.material_element[kM0] + 24)},
    // Sizes that fit 32 bits but put the sections beyond 2^31, where no index reaches.
    {"sections beyond 2^31", AT(l.child_tables_offset), 178956959, 6,
     AT(l.section_base + 12 * (178956959 - 1) + 20)},
    // No geometry, no name, and sizes the file cannot hold.
    {"section count 0", AT(324), 0, 9, AT(324)},
    // The last material, so that the first pass, which does not look at the text, still finds
    // every element where it is.
    {"empty name text", AT(l.material_element[kM1] + 8), 0, 9, AT(l.name_text[kM1])},
    {"huge face record count", AT(312), 100000000, 9, nullptr},
    {"name longer than the file", AT(l.material_element[kM0] + 8), 100000, 9, nullptr},
    {"vertex run longer than the file", AT(l.material_element[kM0] + 216), 100000, 9, nullptr},
};

#undef AT

TEST(LoadBsp, EveryBadFieldStopsTheLoadWithItsError) {
  Layout l;
  const Bytes good = Build(TwoSections(), &l);
  ASSERT_NO_THROW(Load(good));
  for (const FieldCase& c : kFieldCases) {
    SCOPED_TRACE(c.name);
    // Each case patches a fresh copy, so one bad field is tested at a time and the Layout still
    // describes the bytes around it.
    Bytes bytes = good;
    tagbuilder::PutU32BE(bytes, c.at(l), c.value);
    const std::optional<TagError> e = LoadError(bytes);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->Number(), c.number) << e->Description();
    if (c.offset) {
      EXPECT_EQ(e->Offset(), c.offset(l)) << e->Description();
    }
    EXPECT_FALSE(e->Description().empty());
  }
}

TEST(LoadBsp, ATagWithoutGeometryIsOutOfRange) {
  Tag no_sections;
  // Empty sections are accepted beside others that have materials, but a tag whose sections are
  // all empty fails like one with no sections.
  Tag no_materials;
  no_materials.sections = {{{}, {}}, {{}, {}}};
  for (const Tag& t : {no_sections, no_materials}) {
    const std::optional<TagError> e = LoadError(Build(t));
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->Number(), kErrOutOfRange) << e->Description();
  }
}

TEST(LoadBsp, EveryTruncationIsRejectedCleanlyOrLoads) {
  const Bytes good = Build(TwoSections());
  size_t loaded = 0;
  // The upper bound is included, so the complete file is tried as well.
  for (size_t n = 0; n <= good.size(); ++n) {
    const Bytes prefix(good.begin(), good.begin() + std::ptrdiff_t(n));
    try {
      const LoadedBsp bsp = Load(prefix);
      ++loaded;
      // The export may still run out of bytes on a prefix that loaded. That error lands in the
      // same handler, after the prefix has been counted.
      BuildObjText(bsp, {});
    } catch (const TagError& e) {
      ASSERT_EQ(e.Number(), kErrOutOfRange) << "prefix of " << n << ": " << e.Description();
    }
  }
  // Once the last name text is in, the loader has all it reads; the vertex data is the export's.
  EXPECT_GT(loaded, 1u);
}

// The memory probe watches mmap, which Windows does not have; the loader is the same there.
#ifndef _WIN32
TEST(LoadBsp, AHugeCountFailsBeforeAnythingBigIsAllocated) {
  Layout l;
  const Bytes good = Build(tagbuilder::Triangle(), &l);
  // A 2 KB file that holds a good tag up to the table of the huge count and zeros behind it, so
  // that the walk goes on over elements of zeros until it leaves the file.
  struct Case {
    const char* name;
    // Position of the count to overwrite, and how many bytes of the good tag stay in front of the
    // zeros.
    int64_t count_at, keep;
  } cases[] = {
      {"references", 228, l.ref_base},
      {"sections", 324, l.section_base + 32},
      {"materials", l.section_base + 20, l.material_element[0] + 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes(good.begin(), good.begin() + c.keep);
    bytes.resize(2048, 0);
    // The largest count that is still positive in 32 bits, so it is not turned away as an overflow
    // the way 0x80000000 is.
    tagbuilder::PutU32BE(bytes, c.count_at, 0x7FFFFFFF);
    TagBytes tag(bytes);
    // Stays 0 if nothing is thrown, which fails the check below.
    int number = 0;
    allocprobe::Reset();
    try {
      LoadBsp(std::move(tag));
    } catch (const TagError& e) {
      number = e.Number();
    }
    const size_t peak = allocprobe::PeakSinceReset();
    EXPECT_EQ(number, kErrOutOfRange);
    // The limit is 8192 bytes, while reserving even one byte per counted element would take 2 GB.
    EXPECT_LT(peak, 4 * bytes.size());
  }
}

TEST(LoadBsp, MemoryStaysWithinASmallMultipleOfTheFile) {
  // Sections without materials cost the loader the most for their bytes.
  Tag t;
  for (int s = 0; s < 400; ++s) {
    if (s % 4 == 0)
      t.sections.push_back({{Mat("s\\m", Row(1))}, {}});
    else
      t.sections.push_back({});
  }
  const Bytes bytes = Build(t);
  // Built before the probe is reset, so that wrapping the file's bytes is not part of the measured
  // peak.
  TagBytes tag(bytes);
  allocprobe::Reset();
  const LoadedBsp bsp = LoadBsp(std::move(tag));
  const size_t peak = allocprobe::PeakSinceReset();
  // One section in four has a material: 400 / 4 = 100.
  EXPECT_EQ(bsp.MaterialName.size(), 100u);
  EXPECT_LT(peak, 2 * bytes.size());
}
#endif

TEST(LoadBspFile, ReadsTheFileOrSaysWhyNot) {
  const testsupport::TempDir dir("vellumar-bsp-test");
  const Bytes bytes = Build(TwoSections());
  const std::string path = (dir / "level.scenario_structure_bsp").string();
  testsupport::WriteBytes(path, bytes);
  const LoadedBsp from_file = LoadBspFile(path);
  // The loaded object holds one byte more than the file.
  EXPECT_EQ(from_file.Bytes.size(), bytes.size() + 1);
  EXPECT_EQ(BuildObjText(from_file, {}).ToString(), BuildObjText(Load(bytes), {}).ToString());

  struct Case {
    std::string path;
    int number;
  } cases[] = {
      {(dir / "missing").string(), kErrFileNotFound},
      {(dir / "missing" / "deeper").string(), kErrFileNotFound},
      {dir.Path().string(), kErrFileAccess},
#ifdef _WIN32
      {"NUL", kErrFileAccess},
#else
      {"/dev/null", kErrFileAccess},
#endif
  };
  // A missing file and a missing parent directory give the same error; a directory or a device
  // exists but cannot be loaded, which is an access error.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    try {
      LoadBspFile(c.path);
      // Does not leave the test as FAIL would, so the remaining paths are still tried.
      ADD_FAILURE() << "loaded";
    } catch (const TagError& e) {
      EXPECT_EQ(e.Number(), c.number);
      EXPECT_NE(e.Description().find(c.path), std::string::npos) << e.Description();
    }
  }
}

}  // namespace
}  // namespace vellumar
