/*
 * Builds level tags in memory, some of them damaged on purpose, and compares the OBJ text, the
 * material library and the files made from them with the text and errors expected. A tag goes
 * through Build, which can also report in a Layout where the records landed, then through Load,
 * and the loaded level is handed to BuildObjText, BuildMtlText, BuildGlb or Export. The Layout
 * tells a test which bytes to damage and which offset the error must name. Output to memory, to a
 * descriptor and to a file must agree, as must different thread counts. The file tests at the end
 * use a folder of their own and also check which files are left in it.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#endif

#include <algorithm>
#include <array>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bsp.h"
#include "convert.h"
#include "gltfexport.h"
#include "objexport.h"
#include "same_text.h"
#include "tagbuilder.h"
#include "testfiles.h"

namespace vellumar {
namespace {

using tagbuilder::Build;
using tagbuilder::Layout;
using tagbuilder::Mat;
using tagbuilder::Material;
using tagbuilder::Row;
using tagbuilder::Tag;
using tagbuilder::Vertex;
using testsupport::Contents;
using testsupport::WriteBytes;
using Bytes = std::vector<uint8_t>;

LoadedBsp Load(const Bytes& bytes) {
  return LoadBsp(TagBytes(bytes));
}

std::string Obj(const Tag& tag, ExportOptions options = {}) {
  return BuildObjText(Load(Build(tag)), options).ToString();
}

TEST(BuildObjText, WritesNumbersInTheGeneralSingleForm) {
  Tag t;
  // A row is position, normal, then texture u and v. Positions are multiplied by 100 in single
  // precision before printing and the other values are not, so 1/3 gives 33.33334 as a position
  // but 0.3333333 as a normal, and 0.00001 gives 0.0009999999 against 1E-05. The 3.4e36 in the
  // last row becomes 3.4E+38, just under the largest single, about 3.4028E+38. Negative zero
  // prints as plain 0.
  t.sections = {{{Mat("shaders\\numbers",
                      {{1.0f / 3, 0.1f, -0.5f, 1.0f / 3, 0, -0.5f, 0, 1},
                       {100000, 0.00001f, -0.0f, 0.00001f, 1, -0.0f, 0.25f, 0.75f},
                       {3.4e36f, -123456.7f, 0.001f, 1e-7f, 0.5e-4f, 1234567, 3e38f, 1.5e-45f}},
                      {{0, 1, 2}})},
                 {}}};
  EXPECT_EQ(Obj(t),
            "g numbers\r\n"
            "v 33.33334 10 -50\r\n"
            "vn 0.3333333 0 -0.5\r\n"
            "vt 0 1\r\n"
            "v 1E+07 0.0009999999 0\r\n"
            "vn 1E-05 1 0\r\n"
            "vt 0.25 0.75\r\n"
            "v 3.4E+38 -1.234567E+07 0.1\r\n"
            "vn 1E-07 5E-05 1234567\r\n"
            "vt 3E+38 1.401298E-45\r\n"
            "f 3/3/3 2/2/2 1/1/1\r\n");
}

TEST(BuildObjText, NumbersFacesAcrossTheWholeFile) {
  Tag t;
  // Face indices are local to a material, count from 0 and are written last corner first; the text
  // needs them counted from 1 over the whole file. Before "three" there is 1 vertex, so its face
  // 0, 1, 2 becomes 4, 3, 2. Before "last" there are 1 + 0 + 3 = 4, so its index 0 becomes 5 and
  // 65535 becomes 65535 + 4 + 1 = 65540. That last index is beyond the material's three vertices
  // and is still written as it stands. The section without materials must not shift the count.
  t.sections = {{{Mat("a\\one", Row(1), {}), Mat("a\\none", {}, {}),
                  Mat("a\\three", Row(3), {{0, 1, 2}, {2, 1, 0}})},
                 {}},
                {{}, {}},
                {{Mat("b\\last", Row(3), {{0, 1, 2}, {0, 1, 65535}})}, {}}};
  EXPECT_EQ(Obj(t, {false, false}),
            "g one\r\n"
            "v 0 0 0\r\n"
            "g none\r\n"
            "g three\r\n"
            "v 0 0 0\r\n"
            "v 100 0 0\r\n"
            "v 200 0 0\r\n"
            "f 4/4/4 3/3/3 2/2/2\r\n"
            "f 2/2/2 3/3/3 4/4/4\r\n"
            "g last\r\n"
            "v 0 0 0\r\n"
            "v 100 0 0\r\n"
            "v 200 0 0\r\n"
            "f 7/7/7 6/6/6 5/5/5\r\n"
            "f 65540/65540/65540 6/6/6 5/5/5\r\n");

  // With normals and texture coordinates on, as by default, the corner numbers still start at 1
  // and run backwards.
  Tag first = tagbuilder::Triangle();
  EXPECT_NE(Obj(first).find("\r\nf 3/3/3 2/2/2 1/1/1\r\n"), std::string::npos);
}

TEST(BuildObjText, OptionsChooseTheNormalAndTextureLines) {
  Tag t;
  t.sections = {
      {{Mat("m", {{1, 2, 3, 0, 1, 0, 0.5f, 0.25f}, {4, 5, 6, 1, 0, 0, 1, 0}}, {{0, 1, 1}})}, {}}};
  // Switching off normals or texture coordinates drops the "vn" or "vt" lines only. The face lines
  // keep their three-part corners in all four combinations, and a face that names vertex 1 twice
  // is written like any other.
  struct Case {
    ExportOptions options;
    std::string text;
  } cases[] = {
      {{true, true},
       "g m\r\nv 100 200 300\r\nvn 0 1 0\r\nvt 0.5 0.25\r\n"
       "v 400 500 600\r\nvn 1 0 0\r\nvt 1 0\r\nf 2/2/2 2/2/2 1/1/1\r\n"},
      {{true, false},
       "g m\r\nv 100 200 300\r\nvn 0 1 0\r\nv 400 500 600\r\nvn 1 0 0\r\nf 2/2/2 2/2/2 1/1/1\r\n"},
      {{false, true},
       "g m\r\nv 100 200 300\r\nvt 0.5 0.25\r\nv 400 500 600\r\nvt 1 0\r\nf 2/2/2 2/2/2 1/1/1\r\n"},
      {{false, false}, "g m\r\nv 100 200 300\r\nv 400 500 600\r\nf 2/2/2 2/2/2 1/1/1\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.options.Normals << c.options.TexCoords);
    EXPECT_EQ(Obj(t, c.options), c.text);
  }
}

TEST(BuildObjText, GroupsFollowTheRunningMaterialOrderAndEveryLineEndsInCRLF) {
  Tag t;
  t.sections = {
      {{Mat("s0\\first", Row(3), {{0, 1, 2}}), Mat("s0\\second", Row(3), {{0, 1, 2}})}, {}},
      {{Mat("s1\\third one", Row(3), {{0, 1, 2}})}, {}}};
  const LoadedBsp bsp = Load(Build(t));
  const std::string text = BuildObjText(bsp, {}).ToString();

  std::vector<std::string> groups;
  std::istringstream lines(text);
  // getline splits at the line feed, so each collected line keeps its carriage return; the
  // comparisons below therefore end in "\r". The group name is the part after the backslash with
  // its space turned into an underscore, and MaterialName already holds it in that form.
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("g ", 0) == 0) groups.push_back(line);
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[2], "g third_one\r");
  EXPECT_EQ(groups[2], "g " + bsp.MaterialName[2] + "\r");

  for (size_t i = 0; i < text.size(); ++i) {
    // A carriage return counts only with a line feed right behind it, and a line feed only with a
    // carriage return right before it. Looking from both sides catches a lone byte of either kind,
    // also at the very start or end of the text.
    const bool opens_pair = text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
    const bool closes_pair = text[i] == '\n' && i > 0 && text[i - 1] == '\r';
    const bool line_break = text[i] == '\r' || text[i] == '\n';
    ASSERT_TRUE(!line_break || opens_pair || closes_pair) << "lone line break byte at " << i;
  }
  ASSERT_GE(text.size(), 4u);
  // The text ends in one line break, not in an empty line.
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  EXPECT_NE(text.substr(text.size() - 4), "\r\n\r\n");
}

TEST(BuildObjText, ReportsEachSectionAsItBegins) {
  Tag t;
  // The middle section has no materials and writes no text, yet its number must be reported too,
  // and in order.
  t.sections = {{{Mat("a", Row(1), {})}, {}}, {{}, {}}, {{Mat("b", Row(1), {})}, {}}};
  std::vector<int32_t> seen;
  BuildObjText(Load(Build(t)), {}, [&](int32_t s) { seen.push_back(s); });
  EXPECT_EQ(seen, (std::vector<int32_t>{0, 1, 2}));
}

TEST(OutputFileName, AppendsObjUnlessTheNameEndsInIt) {
  // The ending is compared without regard to case and must include the dot: "level.Obj" stays as
  // it is, while "xobj" and "obj" get the ending added. "ab" and "a" are shorter than the ending
  // itself, which a comparison of the last four characters has to allow for.
  const std::pair<std::string, std::string> cases[] = {
      {"mesh", "mesh.obj"},       {"MESH.OBJ", "MESH.OBJ"},
      {"x.objx", "x.objx.obj"},   {"level.Obj", "level.Obj"},
      {"dir/a.b", "dir/a.b.obj"}, {"xobj", "xobj.obj"},
      {".obj", ".obj"},           {"obj", "obj.obj"},
      {"ab", "ab.obj"},           {"a", "a.obj"},
  };
  for (const auto& [chosen, final_name] : cases)
    EXPECT_EQ(OutputFileName(chosen, ExportFormat::kObj), final_name);
}

// A tag whose last material is also the last thing in the file, so that its records can be made
// to run past the end.
Tag FailureTag() {
  Tag t;
  t.sections = {{{Mat("s0\\first", Row(3), {{0, 1, 2}})}, {}},
                {{Mat("s1\\last one", Row(3), {{0, 1, 2}})}, {}}};
  return t;
}

// One vertex record more than the last material holds, of which only 20 bytes are in the file.
void CutLastRecord(Tag& t) {
  // Three records are whole and the fourth has 20 of its 56 bytes. The position takes bytes 0 to
  // 11 and the normal bytes 12 to 23, so normal x and y can still be read, normal z at byte 20
  // cannot, and neither can the texture pair at byte 48. Which value fails first thus depends on
  // the options.
  Material& m = t.sections[1].materials[0];
  m.vertex_count = 4;
  m.extra_bytes = 20;
}

// What ExportObjToFd writes to a fresh file, and its error: the bytes written before an error are
// kept too.
struct Streamed {
  std::string bytes;
  // Stays 0 when the export succeeds, which is how the failure cases also spell "no error".
  int number = 0;
  std::string description;
  int64_t offset = -1;
};

// The process number in the file name keeps test processes that run at the same time from writing
// to one file. The descriptor is still closed here after Export, on success and on a TagError
// alike, and the file is read back only then.
Streamed StreamToFile(const LoadedBsp& bsp, const ExportOptions& options) {
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("vellumar_objexport_stream_" + std::to_string(::getpid()));
  const int fd = ::open(path.string().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  Streamed s;
  try {
    Export(bsp, options, false, ExportTarget::Descriptor(fd, "the stream"));
  } catch (const TagError& e) {
    // The error is kept rather than checked here, so that the caller can compare it field by field
    // with the one BuildObjText gives for the same level.
    s.number = e.Number();
    s.description = e.Description();
    s.offset = e.Offset();
  }
  ::close(fd);
  s.bytes = Contents(path);
  std::filesystem::remove(path);
  return s;
}

TEST(BuildObjText, AFailureNamesSectionMaterialRecordAndOffset) {
  struct Case {
    const char* name;
    // Edits the tag before Build lays it out, for wrong counts and values; null when the tag stays
    // as it is.
    void (*change)(Tag&);
    // Edits the finished bytes, for values that need an exact bit pattern at an exact place; null
    // when there is nothing to patch. It runs after Build because it needs the Layout.
    void (*patch)(Bytes&, const Layout&);
    ExportOptions options;
    int number;                        // 0: the export succeeds
    // Null in the cases that must succeed, so it may be called only once an error was expected and
    // came.
    int64_t (*offset)(const Layout&);  // where the error points
    std::vector<std::string> words;    // what the description must say
  };
  // Offsets follow from the record sizes. A vertex takes 56 bytes, with position at 0, normal at
  // 12 and texture at 48, so vertex 3 of a material starts 3 * 56 bytes in. A face takes 6 bytes:
  // first_face 100000 starts 600000 bytes in, and 4 more are added because the last corner is read
  // first. In the final case 3.5e36 is itself a valid single, but times 100 it passes the largest
  // one, about 3.4028e38, and must be refused.
  const Case cases[] = {
      {"vertex records beyond the file",
       [](Tag& t) { t.sections[1].materials[0].vertex_count = 5; },
       nullptr,
       {},
       9,
       [](const Layout& l) { return l.vertex_data[1] + 3 * 56; },
       {"position x", "vertex 3", "section 1", "last_one"}},
      {"vertex records beyond the file, normals and texture coordinates off",
       [](Tag& t) { t.sections[1].materials[0].vertex_count = 4; },
       nullptr,
       {false, false},
       9,
       [](const Layout& l) { return l.vertex_data[1] + 3 * 56; },
       {"vertex 3", "section 1"}},
      // The file ends 20 bytes into the last record: inside its normal, before its texture.
      {"normal cut off by the end of the file",
       [](Tag& t) { CutLastRecord(t); },
       nullptr,
       {},
       9,
       [](const Layout& l) { return l.vertex_data[1] + 3 * 56 + 20; },
       {"normal z", "vertex 3"}},
      {"texture cut off by the end of the file",
       [](Tag& t) { CutLastRecord(t); },
       nullptr,
       {false, true},
       9,
       [](const Layout& l) { return l.vertex_data[1] + 3 * 56 + 48; },
       {"texture u", "vertex 3"}},
      {"position within the end of the file",
       [](Tag& t) { CutLastRecord(t); },
       nullptr,
       {false, false},
       0,
       nullptr,
       {}},
      {"face records beyond the file",
       [](Tag& t) { t.sections[0].materials[0].first_face = 100000; },
       nullptr,
       {},
       9,
       [](const Layout& l) { return l.face_base + 600000 + 4; },
       {"face 0", "section 0", "first"}},
      {"infinite normal",
       nullptr,
       [](Bytes& b, const Layout& l) {
         // Byte 56 + 16 is the normal y of vertex 1, and 0x7F800000 is positive infinity as a
         // single.
         tagbuilder::PutBitsLE(b, l.vertex_data[1] + 56 + 16, 0x7F800000);
       },
       {},
       6,
       [](const Layout& l) { return l.vertex_data[1] + 56 + 16; },
       {"normal y", "vertex 1", "section 1", "last_one"}},
      {"infinite normal, normals off",
       nullptr,
       [](Bytes& b, const Layout& l) {
         // The same infinity as in the case before, but with normals off it is not written, so it
         // must not stop the export.
         tagbuilder::PutBitsLE(b, l.vertex_data[1] + 56 + 16, 0x7F800000);
       },
       {false, true},
       0,
       nullptr,
       {}},
      {"NaN texture coordinate",
       nullptr,
       [](Bytes& b, const Layout& l) {
         // Byte 48 + 4 = 52 of the first record is its texture v, and 0x7FC00000 is a NaN.
         tagbuilder::PutBitsLE(b, l.vertex_data[0] + 52, 0x7FC00000);
       },
       {},
       6,
       [](const Layout& l) { return l.vertex_data[0] + 52; },
       {"texture v", "vertex 0", "section 0", "first"}},
      {"NaN texture coordinate, texture coordinates off",
       nullptr,
       [](Bytes& b, const Layout& l) {
         tagbuilder::PutBitsLE(b, l.vertex_data[0] + 52, 0x7FC00000);
       },
       {true, false},
       0,
       nullptr,
       {}},
      {"NaN position, both options off",
       nullptr,
       [](Bytes& b, const Layout& l) {
         // Byte 112 = 2 * 56 is the position x of vertex 2, and a pattern of all ones is a NaN
         // too. Positions are written whatever the options say, so this must fail even with both
         // off.
         tagbuilder::PutBitsLE(b, l.vertex_data[0] + 112, 0xFFFFFFFF);
       },
       {false, false},
       6,
       [](const Layout& l) { return l.vertex_data[0] + 112; },
       {"position x", "vertex 2"}},
      {"a bad value in each material: the first in the text is the one reported",
       nullptr,
       [](Bytes& b, const Layout& l) {
         // The later material is damaged as well. Its bad value is the very first of its records,
         // while the one in the earlier material sits in vertex 2, so only the order of the text
         // decides which is reported.
         tagbuilder::PutBitsLE(b, l.vertex_data[1], 0x7FC00000);
         tagbuilder::PutBitsLE(b, l.vertex_data[0] + 2 * 56 + 12, 0xFF800000);
       },
       {},
       6,
       [](const Layout& l) { return l.vertex_data[0] + 2 * 56 + 12; },
       {"normal x", "vertex 2", "section 0", "first"}},
      {"position too large to scale",
       [](Tag& t) { t.sections[0].materials[0].vertices[1].pz = 3.5e36f; },
       nullptr,
       {},
       6,
       [](const Layout& l) { return l.vertex_data[0] + 56 + 8; },
       {"position z", "vertex 1", "section 0", "first"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh tag, since the changes edit it in place.
    Tag t = FailureTag();
    if (c.change) c.change(t);
    Layout l;
    Bytes bytes = Build(t, &l);
    if (c.patch) c.patch(bytes, l);
    const LoadedBsp bsp = Load(bytes);
    // A stream cannot take back what it was given: it fails alike, before its first byte.
    const Streamed streamed = StreamToFile(bsp, c.options);
    try {
      const ObjText text = BuildObjText(bsp, c.options);
      // Reached only when nothing was thrown, so a case that expects an error fails here if the
      // export succeeds.
      EXPECT_EQ(c.number, 0) << "built " << text.Size() << " bytes";
      EXPECT_EQ(streamed.number, 0) << streamed.description;
      EXPECT_EQ(streamed.bytes, text.ToString());
    } catch (const TagError& e) {
      // This must be an ASSERT: in a case meant to succeed the offset function is null, and an
      // unexpected error has to leave the test before the next line calls it.
      ASSERT_EQ(e.Number(), c.number) << e.Description();
      EXPECT_EQ(e.Offset(), c.offset(l)) << e.Description();
      for (const std::string& w : c.words)
        EXPECT_NE(e.Description().find(w), std::string::npos) << w << " in " << e.Description();
      EXPECT_EQ(streamed.number, e.Number());
      EXPECT_EQ(streamed.description, e.Description());
      EXPECT_EQ(streamed.offset, e.Offset());
      // Nothing may have reached the file, even when the bad value lies in the second material and
      // the first one was good.
      EXPECT_EQ(streamed.bytes, "");
    }
    // The GLB reads the same records and fails with the same error, or not at all.
    auto failure = [](const auto& build) {
      // Turns the outcome into one text, "none" or number, offset and description together, so
      // that a single comparison covers both success and failure.
      try {
        build();
        return std::string("none");
      } catch (const TagError& e) {
        return std::to_string(e.Number()) + " at " + std::to_string(e.Offset()) + ": " +
               e.Description();
      }
    };
    EXPECT_EQ(failure([&] {
                BuildGlb(bsp, {c.options.Normals, c.options.TexCoords});
              }),
              failure([&] { BuildObjText(bsp, c.options); }));
  }
}

// Large enough that its first section is written by several threads at once.
Tag LargeTag() {
  Tag t;
  // Vertex z grows with i, so the records differ from each other and a chunk put in the wrong
  // place changes the text. The faces take two corners counting up and one counting down from the
  // end; with at most 12000 vertices these indices fit in 16 bits.
  auto grid = [](const char* name, int n) {
    Material m;
    m.name_text = name;
    for (int i = 0; i < n; ++i)
      m.vertices.push_back({float(i % 100) / 3, float(i / 100) / 7, float(i) * 1e-3f, 0.6f, 0,
                            -0.8f, float(i % 10) / 10, float(i % 7) / 7});
    for (int i = 0; i + 2 < n; i += 3)
      m.faces.push_back({uint16_t(i), uint16_t(i + 1), uint16_t(n - 1 - i)});
    return m;
  };
  t.sections = {{{grid("big\\first", 12000), grid("big\\second", 12000)}, {}},
                {{grid("small\\third", 5000)}, {}}};
  return t;
}

TEST(BuildObjText, ThreadsChangeNeitherTheTextNorTheErrorReported) {
  Layout l;
  Bytes bytes = Build(LargeTag(), &l);
  const LoadedBsp bsp = Load(bytes);
  // The text built by one thread is the reference for the other thread counts.
  const std::string one = BuildObjText(bsp, {}, {}, 1).ToString();
  // Guards the test itself: the text must stay above 2 MiB, or it might be too small to be split
  // among threads.
  ASSERT_GT(one.size(), size_t(2) << 20);
  for (unsigned threads : {0u, 2u, 8u})
    EXPECT_TRUE(SameText(BuildObjText(bsp, {}, {}, threads).ToString(), one));

  // Two bad records of the second material, far apart: the earlier one is what a single pass
  // meets first, whichever thread reaches its record first.
  const int64_t early = l.vertex_data[1] + 56 * 100 + 16, late = l.vertex_data[1] + 56 * 9000;
  // The late record is spoilt first and loaded on its own, then the early one is spoilt as well,
  // so the two levels differ in one value. Byte 16 of vertex 100 is its normal y, byte 0 of vertex
  // 9000 its position x. Patching in place moves nothing, so the Layout taken before still holds.
  tagbuilder::PutBitsLE(bytes, late, 0x7FC00000);
  const LoadedBsp late_only = Load(bytes);
  tagbuilder::PutBitsLE(bytes, early, 0x7F800000);
  const LoadedBsp both = Load(bytes);
  struct Case {
    const LoadedBsp* bsp;
    int64_t offset;
    const char* words;
  } cases[] = {{&late_only, late, "position x of vertex 9000"},
               {&both, early, "normal y of vertex 100"}};
  for (const Case& c : cases) {
    for (unsigned threads : {1u, 8u}) {
      SCOPED_TRACE(testing::Message() << c.words << ", " << threads << " threads");
      try {
        BuildObjText(*c.bsp, {}, {}, threads);
        ADD_FAILURE() << "built";
      } catch (const TagError& e) {
        EXPECT_EQ(e.Number(), kErrOverflow);
        EXPECT_EQ(e.Offset(), c.offset);
        EXPECT_NE(e.Description().find(c.words), std::string::npos) << e.Description();
        EXPECT_NE(e.Description().find("section 0"), std::string::npos) << e.Description();
      }
    }
  }
}

// Every number at its longest, so that each chunk's text fills the slot set aside for it: the
// fixed-width stores behind the last number must not reach the chunk written beside it. With the
// materials, the first chunk's lines before its records are longer than that slack, so that
// space left out for any of them shows as well.
TEST(BuildObjText, ChunksThatFillTheirSlotsStayApart) {
  struct Case {
    std::string name;
    std::filesystem::path library;
    size_t head;  // the lines before the records
  } cases[] = {
      {"full", {}, 8},
      {std::string(40, 'n'), std::string(30, 'l') + ".mtl", (9 + 34) + (4 + 40) + (9 + 40)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tag t;
    Material m;
    m.name_text = c.name;
    for (int i = 0; i < 12000; ++i) {
      // The factors, 1 to 7 and 1 to 5, keep the leading part below 10 and at seven digits, so
      // each value prints as 13 characters, such as -1.234567E+20 for a scaled position.
      const float p = -1.234567e18f * float(1 + i % 7), n = -1.234567e-30f * float(1 + i % 5);
      m.vertices.push_back({p, p, p, n, n, n, n, n});
    }
    m.faces.assign(20000, {65535, 65535, 65535});  // "65536" has the digits the slot allows
    t.sections = {{{m}, {}}};
    const LoadedBsp bsp = Load(Build(t));
    ExportOptions options;
    options.MaterialLibrary = c.library;
    const std::string one = BuildObjText(bsp, options, {}, 1).ToString();
    const size_t vertex_line = 45 + 46 + 32, face_line = 57;
    // The exact size proves that no number came out shorter than planned; otherwise the slots
    // would have room to spare and an overrun could pass unseen.
    ASSERT_EQ(one.size(), c.head + 12000 * vertex_line + 20000 * face_line);
    for (unsigned threads : {2u, 8u}) {
      EXPECT_TRUE(SameText(BuildObjText(bsp, options, {}, threads).ToString(), one)) << threads;
    }
  }
}

// The text without the lines the materials add; every line ends in CR LF.
std::string WithoutMaterialLines(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    // The + 2 takes the line break along, so the lines kept are copied whole. Should a break be
    // missing, npos + 2 wraps round to 1 and the loop moves on by one character, so it still ends.
    const std::string_view line = text.substr(0, text.find("\r\n") + 2);
    if (!line.starts_with("mtllib ") && !line.starts_with("usemtl ")) out += line;
    text.remove_prefix(line.size());
  }
  return out;
}

// Names as the materials must carry them: one shared by two sections, an empty one, and one with
// a space and bytes above 127.
Tag NamesTag() {
  Tag t;
  // Only the part behind the backslash counts, so "a\\stone" and "c\\stone" share a name although
  // their folders differ, and "b\\" has none. The second "stone" has no vertices either, and must
  // still appear with its group.
  t.sections = {{{Mat("a\\stone", Row(1), {}), Mat("b\\", Row(1), {})}, {}},
                {{Mat("c\\stone", {}, {}), Mat("d\\caf\xE9 \xFF", Row(1), {})}, {}}};
  return t;
}

TEST(BuildObjText, TheMaterialsAddALibraryLineAndAUsemtlLineBehindEachGroupLine) {
  ExportOptions options{false, false};
  // The expected text keeps "g " with nothing behind it for the empty name, but the "usemtl" line
  // writes "_" there. The shared name gets its "usemtl" line again in the second section.
  options.MaterialLibrary = "my_l\xE9vel.mtl";
  // The name as the system spells it: its bytes on Linux, UTF-8 on Windows, as readers open it.
  EXPECT_EQ(Obj(NamesTag(), options), "mtllib " + PathText(options.MaterialLibrary) +
                                          "\r\n"
                                          "g stone\r\nusemtl stone\r\nv 0 0 0\r\n"
                                          "g \r\nusemtl _\r\nv 0 0 0\r\n"
                                          "g stone\r\nusemtl stone\r\n"
                                          "g caf\xE9_\xFF\r\nusemtl caf\xE9_\xFF\r\nv 0 0 0\r\n");

  // Over many chunks and threads, the other lines stay as they are without the materials.
  const LoadedBsp large = Load(Build(LargeTag()));
  for (unsigned threads : {1u, 8u}) {
    SCOPED_TRACE(threads);
    ExportOptions with;
    with.MaterialLibrary = "large.mtl";
    const std::string text = BuildObjText(large, with, {}, threads).ToString();
    // rfind with position 0 looks only at the start of the text, so this checks what the text
    // begins with: the library line once, ahead of the first group.
    EXPECT_EQ(text.rfind("mtllib large.mtl\r\ng first\r\nusemtl first\r\nv ", 0), 0u);
    EXPECT_NE(text.find("\r\ng third\r\nusemtl third\r\nv "), std::string::npos);
    EXPECT_TRUE(
        SameText(WithoutMaterialLines(text), BuildObjText(large, {}, {}, threads).ToString()));
  }
}

// The blocks of a material library, each checked to be the six plain statements: its names and
// diffuse colours.
struct MtlEntry {
  std::string name;
  std::array<float, 3> kd;
};
std::vector<MtlEntry> MtlEntries(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t from = 0; from < text.size();) {
    const size_t end = text.find("\r\n", from);
    if (end == std::string::npos) {
      ADD_FAILURE() << "a line without CR LF at " << from;
      break;
    }
    lines.push_back(text.substr(from, end - from));
    from = end + 2;
  }
  std::vector<MtlEntry> entries;
  EXPECT_EQ(lines.size() % 6, 0u);
  // Going on only while six lines remain keeps an incomplete last block, already reported above,
  // from being read past the end.
  for (size_t i = 0; i + 6 <= lines.size(); i += 6) {
    EXPECT_EQ(lines[i].rfind("newmtl ", 0), 0u) << lines[i];
    EXPECT_EQ(lines[i + 1], "Ka 0 0 0");
    EXPECT_EQ(lines[i + 3], "Ks 0 0 0");
    EXPECT_EQ(lines[i + 4], "d 1");
    EXPECT_EQ(lines[i + 5], "illum 1");
    MtlEntry e{lines[i].substr(7), {}};
    const std::string& kd = lines[i + 2];
    EXPECT_EQ(kd.rfind("Kd ", 0), 0u) << kd;
    const char* p = kd.data() + 3;
    const char* const end = kd.data() + kd.size();
    for (float& channel : e.kd) {
      // strtof, since some libraries have no from_chars for floats; no locale is ever set here.
      char* next = nullptr;
      channel = std::strtof(p, &next);
      EXPECT_NE(next, p) << kd;
      EXPECT_GE(channel, 0.0f) << kd;
      EXPECT_LE(channel, 1.0f) << kd;
      // Steps over the one space between numbers; after the last number it stays at the end. If a
      // channel is missing, strtof then starts on the string's terminator and leaves next equal to
      // p, which the check above reports.
      p = next < end ? next + 1 : end;
    }
    entries.push_back(e);
  }
  return entries;
}

TEST(BuildMtlText, OneMaterialPerNameFirstSeenFirstWithAColourOfTheNameAlone) {
  const std::vector<MtlEntry> entries = MtlEntries(BuildMtlText(Load(Build(NamesTag()))));
  // Four materials give three entries, as the two named "stone" share one. The empty name is
  // listed as "_", the same spelling the "usemtl" lines use, so that the two files match.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "stone");
  EXPECT_EQ(entries[1].name, "_");
  EXPECT_EQ(entries[2].name, "caf\xE9_\xFF");

  // The same names in another tag, in another order and among others, keep their colours.
  Tag other;
  // The colours are compared exactly, at other positions than before: "stone" moves from entry 0
  // to 2 and the accented name from 2 to 1. A colour drawn from the position or from the
  // neighbours would differ.
  other.sections = {{{Mat("x\\first", Row(1), {}), Mat("caf\xE9 \xFF", {}, {})}, {}},
                    {{Mat("y\\stone", {}, {})}, {}}};
  const std::vector<MtlEntry> again = MtlEntries(BuildMtlText(Load(Build(other))));
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[1].name, entries[2].name);
  EXPECT_EQ(again[1].kd, entries[2].kd);
  EXPECT_EQ(again[2].name, entries[0].name);
  EXPECT_EQ(again[2].kd, entries[0].kd);
}

// Names as levels number them, one byte apart: a colour that followed the bytes smoothly would
// paint neighbours alike.
TEST(BuildMtlText, NeighbouringNamesGetColoursFarApart) {
  Tag t;
  t.sections.resize(1);
  for (int i = 0; i < 400; ++i)
    t.sections[0].materials.push_back(Mat("shaders\\wall_" + std::to_string(i), {}, {}));
  const std::vector<MtlEntry> entries = MtlEntries(BuildMtlText(Load(Build(t))));
  ASSERT_EQ(entries.size(), 400u);
  int close = 0;
  for (size_t i = 1; i < entries.size(); ++i) {
    float d2 = 0;
    // Squared distance of the two colours, with each channel between 0 and 1.
    for (int c = 0; c < 3; ++c) d2 += std::pow(entries[i].kd[c] - entries[i - 1].kd[c], 2.0f);
    EXPECT_GT(d2, 0.0f) << entries[i - 1].name << " and " << entries[i].name;
    // Compared as squares, which saves the root: closer than 0.1 means a sum below 0.01. A
    // difference of 0.05 in all three channels gives 0.0075 and counts as close, 0.06 gives 0.0108
    // and does not.
    if (d2 < 0.1f * 0.1f) ++close;
  }
  EXPECT_LT(close, 12) << "of 399 neighbours";
}

TEST(MtlFileName, TheObjsNameWithSpacesControlBytesAndBackslashesReplaced) {
  // The folder is dropped, the last ".obj" in any case becomes ".mtl", and each replaced character
  // gets an underscore of its own. "x.objx.obj" loses only its final ending, and ".obj" leaves a
  // name that is nothing but the new ending.
  const std::pair<std::string, std::string> cases[] = {
      {"mesh.obj", "mesh.mtl"},
      {"dir/MESH.OBJ", "MESH.mtl"},
      {"my level.Obj", "my_level.mtl"},
#ifdef _WIN32
      {"dir\\a\tb\rc.obj", "a_b_c.mtl"},  // a backslash separates folders there
#else
      {"a\tb\\c\rd.obj", "a_b_c_d.mtl"},
#endif
      {"caf\xE9 \xFF.obj", "caf\xE9_\xFF.mtl"},
      {"x.objx.obj", "x.objx.mtl"},
      {".obj", ".mtl"},
  };
  // Compared as paths, so that both sides meet the system's own conversion of the bytes.
  for (const auto& [obj, mtl] : cases)
    EXPECT_EQ(MtlFileName(obj), std::filesystem::path(mtl)) << obj;
}

class WriteObjFileTest : public testing::Test {
 protected:
  std::vector<std::string> Listing() const { return testsupport::Listing(dir_.Path()); }

  // googletest makes a new fixture object for each test, so each one gets its own TempDir and a
  // listing shows only what that test left there.
  const testsupport::TempDir dir_{"vellumar-objexport-test"};
};

TEST_F(WriteObjFileTest, ExportingStraightToAFileWritesTheSameBytesOrNothing) {
  Layout l;
  Bytes bytes = Build(LargeTag(), &l);
  const auto target = dir_ / "mesh.obj";
  // Old contents are put in place first, so the export has to replace a file and not merely create
  // one.
  WriteBytes(target, "old");
  const struct {
    ExportOptions options;
    unsigned threads;
  } sets[] = {{{true, true}, 1}, {{false, true}, 4}, {{true, false}, 8}};
  for (const auto& [options, threads] : sets) {
    const LoadedBsp bsp = Load(bytes);
    std::vector<int32_t> sections;
    Export(
        bsp, options, false, ExportTarget::File(target.string()),
        [&](int32_t s) { sections.push_back(s); }, threads);
    // Built by several threads, the text is in many pieces; the file must join them in order.
    const ObjText text = BuildObjText(bsp, options);
    EXPECT_TRUE(SameText(Contents(target), text.ToString()));
    EXPECT_EQ(sections, (std::vector<int32_t>{0, 1}));
    const auto copy = dir_ / "copy.obj";
    WriteObjFile(copy.string(), text);
    EXPECT_TRUE(SameText(Contents(copy), Contents(target)));
    // Removed again so that the listing checked below can expect mesh.obj alone.
    std::filesystem::remove(copy);
  }

  // A bad record far into the text: the file keeps its last contents and no temporary is left.
  const std::string before = Contents(target);
  tagbuilder::PutBitsLE(bytes, l.vertex_data[1] + 56 * 9000, 0x7FC00000);
  const LoadedBsp bad = Load(bytes);
  for (unsigned threads : {1u, 4u}) {
    try {
      Export(bad, {}, false, ExportTarget::File(target.string()), {}, threads);
      ADD_FAILURE() << "exported";
    } catch (const TagError& e) {
      EXPECT_EQ(e.Number(), kErrOverflow);
      EXPECT_EQ(e.Offset(), l.vertex_data[1] + 56 * 9000);
    }
    EXPECT_TRUE(SameText(Contents(target), before));
    EXPECT_EQ(Listing(), std::vector<std::string>{"mesh.obj"});
  }
}

#ifndef _WIN32
// File modes and size limits make the failures, as POSIX has them.
TEST_F(WriteObjFileTest, TheLibraryGoesBesideTheObjOrNeitherIsChanged) {
  Layout l;
  Bytes bytes = Build(LargeTag(), &l);
  const LoadedBsp good = Load(bytes);
  // Patched only after the good level is loaded. The bad value is the position x of vertex 9000 in
  // the second material, so much of the text comes before it.
  tagbuilder::PutBitsLE(bytes, l.vertex_data[1] + 56 * 9000, 0x7FC00000);
  const LoadedBsp bad = Load(bytes);
  const auto obj = dir_ / "mesh.obj", mtl = dir_ / "mesh.mtl";
  ExportOptions options;
  // The same name as the mtl path above, since the library is expected in the folder of the OBJ.
  options.MaterialLibrary = "mesh.mtl";

  Export(good, options, true, ExportTarget::File(obj));
  EXPECT_TRUE(SameText(Contents(obj), BuildObjText(good, options).ToString()));
  EXPECT_EQ(Contents(mtl), BuildMtlText(good));
  EXPECT_EQ(Listing(), (std::vector<std::string>{"mesh.mtl", "mesh.obj"}));

  struct Case {
    const char* name;
    void (*prepare)(const std::filesystem::path& obj, const std::filesystem::path& mtl);
    const LoadedBsp* bsp;
    uint64_t size_limit;  // of any file the process writes; 0: none
    int number;
    bool names_mtl;  // the message names the library rather than the OBJ
  };
  // RLIMIT_FSIZE bounds each file by itself, not their sum. A limit of the library's size plus
  // 1000 bytes lets the library be written whole and stops the much longer OBJ partway, which
  // tests that the finished library is not put in place alone.
  const uint64_t mtl_size = BuildMtlText(good).size();
  const Case cases[] = {
      {"library that forbids writing",
       [](const auto&, const auto& mtl) { ::chmod(mtl.c_str(), 0444); }, &good, 0, kErrFileAccess,
       true},
      {"library that is a folder",
       [](const auto&, const auto& mtl) {
         std::filesystem::remove(mtl);
         std::filesystem::create_directory(mtl);
       },
       &good, 0, kErrFileAccess, true},
      {"OBJ that forbids writing", [](const auto& obj, const auto&) { ::chmod(obj.c_str(), 0444); },
       &good, 0, kErrFileAccess, false},
      {"disk full halfway into the OBJ", nullptr, &good, mtl_size + 1000, kErrFileAccess, false},
      {"bad record far into the OBJ", nullptr, &bad, 0, kErrOverflow, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(obj, "old obj");
    WriteBytes(mtl, "old mtl");
    if (c.prepare) c.prepare(obj, mtl);
    // Taken after prepare, so that a folder standing in for the library counts as part of the
    // state to be kept.
    const std::vector<std::string> before = Listing();
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
    // write fail with an error, which Export can then report.
    auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
    if (c.size_limit) {
      rlimit small = saved;
      // Only the soft limit is lowered; the hard one stays, so that the saved value can be set
      // again afterwards.
      small.rlim_cur = c.size_limit;
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    }
    try {
      Export(*c.bsp, options, true, ExportTarget::File(obj));
      ADD_FAILURE() << "exported";
    } catch (const TagError& e) {
      EXPECT_EQ(e.Number(), c.number) << e.Description();
      // The bad record is an error of the tag, not of a file, so only the file access cases are
      // checked for the path in the message.
      if (c.number == kErrFileAccess) {
        const std::string named = (c.names_mtl ? mtl : obj).string();
        EXPECT_EQ(e.Description().rfind("Cannot write " + named + ": ", 0), 0u) << e.Description();
      }
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // Limit and handler are put back before the next case, which writes its own old files first.
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(Contents(obj), "old obj");
    if (!std::filesystem::is_directory(mtl)) {
      EXPECT_EQ(Contents(mtl), "old mtl");
    }
    EXPECT_EQ(Listing(), before);
    ::chmod(obj.c_str(), 0644);
    // remove_all takes a file or a folder alike, so the next case can create a plain, writable
    // library again.
    std::filesystem::remove_all(mtl);
  }
}
#endif

}  // namespace
}  // namespace vellumar
