// vellumar-convert as a user runs it: a separate process, its files, its output and exit status.
#include <gtest/gtest.h>
#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "bsp.h"
#include "convert.h"
#include "gltfexport.h"
#include "launcher.h"
#include "objexport.h"
#include "platform.h"
#include "tagbuilder.h"
#include "testfiles.h"

namespace vellumar {
namespace {

namespace fs = std::filesystem;

using launcher::Outcome;

using testsupport::Contents;
using testsupport::WriteBytes;

// Runs the converter as a child process on tags built in a temporary folder, then compares its
// exit status, captured streams and written files with what the library functions return in this
// process for the same tag. SetUp fills tags/ with three tags before each test, tests add their
// own through WriteTag, and Convert hands the arguments to the launcher. The captured streams go
// to io/, so they never show up in a listing of tags/. Expected text is mostly computed rather
// than stored, so these tests show that the program passes on the library's bytes, not that those
// bytes are right.
class ConvertTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "tags");
    fs::create_directories(dir_ / "io");

    // The tag behind good_ has two sections with a material in each, so a conversion that stopped
    // after the first section would not match Expected.
    tagbuilder::Tag two = tagbuilder::Triangle();
    tagbuilder::Material second;
    // The name has a folder part and a space on purpose: --list must print it as second_one, which
    // ListPrintsTheNamesAndConvertsNothing checks.
    second.name_text = "shaders\\second one";
    second.vertices = {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}};
    second.faces = {{2, 1, 0}};
    two.sections.push_back({{second}, {}});
    good_ = WriteTag("good.scenario_structure_bsp", tagbuilder::Build(two));
    other_ = WriteTag("other.scenario_structure_bsp", tagbuilder::Build(tagbuilder::Triangle()));
    // Loads, but its vertex records run past the end of the file, so its export fails.
    tagbuilder::Tag broken = tagbuilder::Triangle();
    // Only the stated count changes; the vertex list itself stays as Triangle made it.
    broken.sections[0].materials[0].vertex_count = 4;
    bad_ = WriteTag("bad.scenario_structure_bsp", tagbuilder::Build(broken));
  }
  // The name is used exactly as given, so a test can create a tag without an extension, or one
  // whose name collides with an output. The returned path is what goes on the command line.
  fs::path WriteTag(const std::string& name, const std::vector<uint8_t>& bytes) {
    const fs::path p = dir_ / "tags" / name;
    WriteBytes(p, bytes);
    return p;
  }

  // The files in the tag folder, sorted.
  std::vector<std::string> Listing() const { return testsupport::Listing(dir_ / "tags"); }

  // Loads the tag from disk again at the time of the call. Tests call it after the run, so the tag
  // must still be there and intact by then.
  static std::string Expected(const fs::path& tag, ExportOptions options = {}) {
    return BuildObjText(LoadBspFile(tag.string()), options).ToString();
  }

  // Each run in a test gets the same two capture paths, so runs must follow one another and not
  // overlap.
  Outcome RunProgram(const char* program, const std::vector<std::string>& args) const {
    return launcher::Run(program, args, dir_ / "io" / "out", dir_ / "io" / "err");
  }

  Outcome Convert(const std::vector<std::string>& args) const {
    return RunProgram(VELLUMAR_CONVERT, args);
  }

  const testsupport::TempDir dir_{"vellumar-cli-test"};
  // Set by SetUp: good_ has two materials, other_ has one, and bad_ loads but fails to export.
  // Tests that expect three entries in tags/ are counting exactly these files.
  fs::path good_, other_, bad_;
};

// A name without an extension gets .obj appended, and a dot in a folder's name must not be taken
// for the start of an extension: in.folder/level becomes in.folder/level.obj, not in.obj.
TEST_F(ConvertTest, WritesBesideTheTagWithItsExtensionReplaced) {
  const fs::path plain = WriteTag("plain", tagbuilder::Build(tagbuilder::Triangle()));
  fs::create_directories(dir_ / "tags" / "in.folder");
  const fs::path nested = dir_ / "tags" / "in.folder" / "level";
  fs::copy_file(other_, nested);

  // All three tags go into one run, which also shows that without -o each output lands beside its
  // own tag rather than beside the first.
  const Outcome r = Convert({good_.string(), plain.string(), nested.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Contents(dir_ / "tags" / "good.obj"), Expected(good_));
  EXPECT_EQ(Contents(dir_ / "tags" / "plain.obj"), Expected(plain));
  EXPECT_EQ(Contents(dir_ / "tags" / "in.folder" / "level.obj"), Expected(nested));
}

TEST_F(ConvertTest, TakesPathsAsTheSystemSpellsThem) {
  // Characters outside every code page: only a program that takes its arguments in UTF-16 on
  // Windows, or as bytes on Linux, finds the file.
  const fs::path tags = dir_ / "tags";
  const fs::path unicode = tags / fs::path(u8"Ebene_\u00e9_\u6c34.scenario_structure_bsp");
  fs::copy_file(other_, unicode);
  struct Case {
    std::string arg;
    fs::path written;
  } cases[] = {
      {PathText(unicode), tags / fs::path(u8"Ebene_\u00e9_\u6c34.obj")},
#ifdef _WIN32
      {other_.generic_string(), tags / "other.obj"},
      {"\\\\?\\" + other_.string(), tags / "other.obj"},
#else
      // A backslash is a character of the name, not a separator.
      {PathText(WriteTag("a\\b.scenario_structure_bsp", tagbuilder::Build(tagbuilder::Triangle()))),
       tags / "a\\b.obj"},
#endif
  };
  // Each argument leads to a tag with the same triangle content as other_, so one expected text
  // serves for all the cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    const Outcome r = Convert({c.arg});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Contents(c.written), Expected(other_));
    // Two of the Windows cases write the same other.obj. Removing it after each case keeps a later
    // one from passing on an earlier one's file.
    fs::remove(c.written);
  }

  // The path appears twice in the message, once as the tag being reported and once in the error
  // text, and its characters must come through unchanged in both places.
  const std::string missing = PathText(tags / fs::path(u8"fehlt_\u00e9_\u6c34"));
  const Outcome r = Convert({missing});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "vellumar-convert: " + missing + ": error 53: File not found: " + missing + "\n");
}

// The first cases fix the rule for a plain file name: .obj is added unless the name already ends
// in it in any case. MESH.OBJ therefore stays as it is, while x.objx, whose extension only starts
// the same way, becomes x.objx.obj.
TEST_F(ConvertTest, OutputOptionNamesTheFileOrStandardOutput) {
  struct Case {
    std::string given, written;
  } cases[] = {
      {"mesh", "mesh.obj"},
      {"MESH.OBJ", "MESH.OBJ"},
      {"x.objx", "x.objx.obj"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    const Outcome r = Convert({"-o", (dir_ / c.given).string(), good_.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Contents(dir_ / c.written), Expected(good_));
  }

  const Outcome r = Convert({"-o", "-", good_.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, Expected(good_));

  // A folder, named with or without a separator at the end, takes every tag's OBJ.
  fs::create_directories(dir_ / "into");
  // The folder is emptied and made again after each spelling, so the second pass cannot succeed on
  // files left by the first.
  for (const std::string& folder : {(dir_ / "into").string(), (dir_ / "into").string() + "/"}) {
    SCOPED_TRACE(folder);
    const Outcome both = Convert({"-o", folder, good_.string(), other_.string()});
    EXPECT_EQ(both.status, 0) << both.err;
    EXPECT_EQ(Contents(dir_ / "into" / "good.obj"), Expected(good_));
    EXPECT_EQ(Contents(dir_ / "into" / "other.obj"), Expected(other_));
    fs::remove_all(dir_ / "into");
    fs::create_directories(dir_ / "into");
  }
  // The separator at the end marks the name as a folder. Without it, nowhere would be a file name
  // and give nowhere.obj, as mesh does above; with it, the missing folder is an error and must not
  // be created.
  const Outcome missing = Convert({"-o", (dir_ / "nowhere").string() + "/", good_.string()});
  EXPECT_EQ(missing.status, 1);
  // A search by rfind from position 0 can match only at the very start, so a result of 0 means
  // that the text begins with this prefix. The tests use this form wherever the rest of a message
  // is left open.
  EXPECT_EQ(missing.err.rfind("vellumar-convert: error 75: Cannot write into ", 0), 0u)
      << missing.err;
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  // With -o given, nothing may appear beside the tags, so the folder still holds just what SetUp
  // wrote.
  EXPECT_EQ(Listing(),
            (std::vector<std::string>{"bad.scenario_structure_bsp", "good.scenario_structure_bsp",
                                      "other.scenario_structure_bsp"}));
}

// The two values in ExportOptions are normals first, then texture coordinates, so --no-normals
// pairs with {false, true}. The last case gives the flags in the opposite order to show that their
// order does not matter.
TEST_F(ConvertTest, WritesTheCoresBytesForEveryOptionOnTheSample) {
  struct Case {
    std::vector<std::string> flags;
    ExportOptions options;
  } cases[] = {
      {{}, {true, true}},
      {{"--no-normals"}, {false, true}},
      {{"--no-texcoords"}, {true, false}},
      {{"--no-texcoords", "--no-normals"}, {false, false}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {"-o", "-", SAMPLE_TAG});
    const Outcome r = Convert(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, Expected(SAMPLE_TAG, c.options)) << testing::PrintToString(c.flags);
  }
}

// The output's name picks the format, --glb asks for it; either way the core's bytes.
TEST_F(ConvertTest, GlbIsChosenByTheOutputsNameOrTheOption) {
  // Builds the expected GLB in this process; the defaults match a run without flags.
  auto glb = [](const fs::path& tag, bool normals = true, bool texcoords = true) {
    return BuildGlb(LoadBspFile(tag), {normals, texcoords}).ToString();
  };
  // The first two cases rely on the name alone, in either case of letters. With --glb, a name
  // without an extension gets .glb, a missing -o puts the file beside the tag, and a folder takes
  // the tag's name with .glb.
  const struct {
    std::vector<std::string> args;
    fs::path written;
  } cases[] = {
      {{"-o", (dir_ / "a.glb").string()}, dir_ / "a.glb"},
      {{"-o", (dir_ / "B.GLB").string()}, dir_ / "B.GLB"},
      {{"--glb", "-o", (dir_ / "c").string()}, dir_ / "c.glb"},
      {{"--glb"}, dir_ / "tags" / "good.glb"},
      {{"--glb", "-o", (dir_ / "into").string() + "/"}, dir_ / "into" / "good.glb"},
  };
  // The table above only builds paths; this folder has to exist before the last case runs, since a
  // missing output folder is refused.
  fs::create_directories(dir_ / "into");
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args = c.args;
    args.push_back(good_.string());
    const Outcome r = Convert(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // EXPECT_TRUE on a comparison, unlike EXPECT_EQ, does not print both operands on failure,
    // which would fill the log with binary data.
    EXPECT_TRUE(Contents(c.written) == glb(good_));
  }
  const Outcome r = Convert({"--glb", "--no-normals", "-o", "-", SAMPLE_TAG});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == glb(SAMPLE_TAG, false, true));

  // A tag whose face names a vertex outside its material converts to OBJ, not to GLB.
  tagbuilder::Tag t = tagbuilder::Triangle();
  t.sections[0].materials[0].faces.push_back({0, 1, 3});
  const fs::path reaching = WriteTag("reaching.scenario_structure_bsp", tagbuilder::Build(t));
  const Outcome past = Convert({"--glb", reaching.string()});
  EXPECT_EQ(past.status, 1);
  EXPECT_EQ(past.err.rfind("vellumar-convert: " + reaching.string() + ": error 9: ", 0), 0u)
      << past.err;
  EXPECT_FALSE(fs::exists(dir_ / "tags" / "reaching.glb"));
  // The same file converts without --glb, so the failure above comes from the GLB export and not
  // from loading the tag.
  EXPECT_EQ(Convert({reaching.string()}).status, 0);
}

// A name ending in ".gltf" in any case writes the core's pair: the JSON there and NAME.bin beside
// it, whatever the name holds.
TEST_F(ConvertTest, GltfIsChosenByTheOutputsName) {
  // The library writes its own pair here, apart from the program's, so that the two can be
  // compared file by file.
  const fs::path reference = dir_ / "reference";
  const struct {
    std::vector<std::string> flags;
    // The .bin extension is lower case whatever the case of the given one: B.GLTF goes with B.bin.
    // The last name holds a space, a number sign, a percent sign and a two-byte UTF-8 character,
    // which need care where the JSON refers to the buffer file.
    std::string gltf, bin;
    ExportOptions options;
  } cases[] = {
      {{}, "a.gltf", "a.bin", {}},
      {{"--no-normals"}, "B.GLTF", "B.bin", {.Normals = false}},
      {{"--no-texcoords"},
       "my l\xC3\xA9vel #2 100%.gltf",
       "my l\xC3\xA9vel #2 100%.bin",
       {.TexCoords = false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gltf);
    fs::create_directories(dir_ / "pair");
    fs::create_directories(reference);
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {"-o", (dir_ / "pair" / c.gltf).string(), SAMPLE_TAG});
    const Outcome r = Convert(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    ExportOptions gltf = c.options;
    gltf.Format = ExportFormat::kGltf;
    // The reference is exported under the same file name, because a glTF's JSON refers to its
    // buffer file by name; another name would make the JSON differ.
    Export(LoadBspFile(SAMPLE_TAG), gltf, false, ExportTarget::File(reference / c.gltf));
    // Going through fs::path spells the names as a directory listing does. They are sorted because
    // the order depends on case: a.bin comes before a.gltf, but B.GLTF before B.bin, since capital
    // letters sort first.
    std::vector<std::string> pair = {fs::path(c.bin).string(), fs::path(c.gltf).string()};
    std::sort(pair.begin(), pair.end());
    EXPECT_EQ(testsupport::Listing(dir_ / "pair"), pair);
    EXPECT_EQ(Contents(dir_ / "pair" / c.gltf), Contents(reference / c.gltf));
    EXPECT_TRUE(Contents(dir_ / "pair" / c.bin) == Contents(reference / c.bin));
    // Two empty buffer files would pass the comparison above, so this makes sure there is
    // something in them.
    EXPECT_NE(Contents(dir_ / "pair" / c.bin), "");
    fs::remove_all(dir_ / "pair");
    fs::remove_all(reference);
  }
}

// The second case puts a space in the output name. The OBJ keeps it, but the library's name gets
// an underscore instead, since names on an OBJ's mtllib line are separated by spaces.
TEST_F(ConvertTest, MtlWritesTheCoresLibraryBesideEachObj) {
  fs::create_directories(dir_ / "out dir");
  struct Case {
    std::vector<std::string> args;
    fs::path tag, obj, mtl;
    ExportOptions options = {};
  } cases[] = {
      {{"--mtl", good_.string()}, good_, dir_ / "tags" / "good.obj", dir_ / "tags" / "good.mtl"},
      {{"--no-normals", "-o", (dir_ / "out dir" / "my l\xE9vel").string(), "--mtl", SAMPLE_TAG},
       SAMPLE_TAG,
       dir_ / "out dir" / "my l\xE9vel.obj",
       dir_ / "out dir" / "my_l\xE9vel.mtl",
       {false, true}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Outcome r = Convert(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    const LoadedBsp bsp = LoadBspFile(c.tag);
    // The OBJ names its library, so the expected text needs that name too. It is the bare file
    // name without a folder, as the two files lie side by side.
    c.options.MaterialLibrary = c.mtl.filename();
    EXPECT_EQ(Contents(c.obj), BuildObjText(bsp, c.options).ToString());
    EXPECT_EQ(Contents(c.mtl), BuildMtlText(bsp));
  }
  // Nothing else, no temporary file among them.
  std::vector<std::string> out_dir;
  for (const auto& e : fs::directory_iterator(dir_ / "out dir"))
    out_dir.push_back(e.path().filename().string());
  // A directory iterator gives entries in no particular order, so they are sorted before the
  // comparison.
  std::sort(out_dir.begin(), out_dir.end());
  EXPECT_EQ(out_dir, (std::vector<std::string>{fs::path("my l\xE9vel.obj").string(),
                                               fs::path("my_l\xE9vel.mtl").string()}));
  EXPECT_EQ(Listing(), (std::vector<std::string>{"bad.scenario_structure_bsp", "good.mtl",
                                                 "good.obj", "good.scenario_structure_bsp",
                                                 "other.scenario_structure_bsp"}));
}

TEST_F(ConvertTest, ListPrintsTheNamesAndConvertsNothing) {
  const Outcome r = Convert({"--list", good_.string(), other_.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  // good_ gives one line for each of its two materials, then other_ gives its own. test_triangle
  // appears twice, so names are not merged across the tags of a run.
  EXPECT_EQ(r.out, "test_triangle\nsecond_one\ntest_triangle\n");
  EXPECT_EQ(Listing().size(), 3u);
}

TEST_F(ConvertTest, HelpAndVersion) {
  const Outcome help = Convert({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: vellumar-convert [options] TAG...\n", 0), 0u) << help.out;
  // The last two strings are not options but axis settings, which the help text must mention as
  // well.
  for (const char* option : {"-o PATH, --output PATH", "--no-normals", "--no-texcoords", "--mtl",
                             "--list", "-h, --help", "--version", "Up Axis Z", "Forward Axis Y"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;

  const Outcome version = Convert({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "vellumar-convert " VELLUMAR_VERSION "\n");
}

// Status 2 is kept for a command line that cannot be carried out; a tag or file that fails during
// a run gives 1.
TEST_F(ConvertTest, BadUsageExitsWithTwoAndConvertsNothing) {
  // The output name lies in the tags folder, so a file written by mistake under it would change
  // the count checked at the end.
  const std::string tag = good_.string(), out = (dir_ / "tags" / "x").string();
  // The cases cover a missing tag, an unknown option, -o without a value, with an empty one or
  // given twice, and a single file name for two tags. The rest combine options that contradict
  // each other, such as a library with standard output, or a format with a name that ends in
  // another format's extension.
  const std::vector<std::string> cases[] = {
      {},
      {"--bogus", tag},
      {"-o"},
      {"-o", "", tag},
      {"-o", out, "-o", out, tag},
      {"-o", out, tag, other_.string()},
      {"--list", "-o", out, tag},
      {"--mtl", "-o", "-", tag},
      {"--mtl", "--glb", tag},
      {"--mtl", "-o", out + ".glb", tag},
      {"--glb", "-o", out + ".OBJ", tag},
      {"--glb", "--list", tag},
      {"--glb", "-o", out + ".gltf", tag},
      {"--mtl", "-o", out + ".GLTF", tag},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    const Outcome r = Convert(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("vellumar-convert: ", 0), 0u) << r.err;
  }
  EXPECT_EQ(Listing().size(), 3u);
}

TEST_F(ConvertTest, AFailingTagIsReportedAndTheOthersStillConverted) {
  const std::string missing = (dir_ / "tags" / "missing.scenario_structure_bsp").string();
  const fs::path bad_obj = dir_ / "tags" / "bad.obj";
  // An output from an earlier run, which a failed export must neither replace nor truncate. The
  // temporary stream closes at the end of the statement, so the text is on disk before the
  // converter starts.
  std::ofstream(bad_obj) << "old";

  // The two failing tags stand between good ones, so other_ is converted only if the run goes on
  // after both failures. One failure is enough for status 1, even though two tags succeed.
  const Outcome r = Convert({good_.string(), bad_.string(), missing, other_.string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string bad_line = "vellumar-convert: " + bad_.string() + ": error 9: ";
  const std::string missing_line =
      "vellumar-convert: " + missing + ": error 53: File not found: " + missing + "\n";
  // The lines below cut the text at its first line break, which makes sense only if this line is
  // there, so a mismatch ends the test.
  ASSERT_EQ(r.err.rfind(bad_line, 0), 0u) << r.err;
  // Everything after the first line must be exactly the message for the missing tag. That fixes
  // both the number of lines and their order, which is that of the arguments.
  const size_t second = r.err.find('\n') + 1;
  EXPECT_EQ(r.err.substr(second), missing_line);

  EXPECT_EQ(Contents(dir_ / "tags" / "good.obj"), Expected(good_));
  EXPECT_EQ(Contents(dir_ / "tags" / "other.obj"), Expected(other_));
  EXPECT_EQ(Contents(bad_obj), "old");
  EXPECT_EQ(Listing(), (std::vector<std::string>{"bad.obj", "bad.scenario_structure_bsp",
                                                 "good.obj", "good.scenario_structure_bsp",
                                                 "other.obj", "other.scenario_structure_bsp"}));
}

#ifdef _WIN32
// An editor or viewer that has the OBJ open without letting others replace it.
TEST_F(ConvertTest, ATargetHeldOpenByAnotherProgramIsAFileErrorAndStaysAsItWas) {
  const fs::path obj = dir_ / "tags" / "good.obj";
  WriteBytes(obj, "old");
  // Sharing only reads means that, while this handle is open, no other process can open the file
  // for writing, delete it or rename another file over it.
  const HANDLE holder =
      ::CreateFileW(obj.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  // The handle must stay open for the whole run, and it is closed before the checks so that a
  // failed one cannot leave the file locked when the folder is removed.
  const Outcome r = Convert({good_.string()});
  ::CloseHandle(holder);
  EXPECT_EQ(r.status, 1);
  const std::string line =
      "vellumar-convert: " + good_.string() + ": error 75: Cannot write " + obj.string() + ": ";
  EXPECT_EQ(r.err.rfind(line, 0), 0u) << r.err;
  // The prefix is followed by at least one character besides the line break, which is the reason
  // for the failure. Its wording is left open.
  EXPECT_GT(r.err.size(), line.size() + 1) << "no reason given";
  EXPECT_EQ(Contents(obj), "old");
  // The three tags and the old good.obj; a temporary file left behind would make it five.
  EXPECT_EQ(Listing().size(), 4u);
}
#endif

TEST_F(ConvertTest, NeverWritesOverTheTagItConverts) {
  const fs::path tag = WriteTag("level.obj", tagbuilder::Build(tagbuilder::Triangle()));
  // Converted with --mtl, a tag named *.mtl would be replaced by its own library.
  const fs::path mtl_tag = WriteTag("mesh.mtl", tagbuilder::Build(tagbuilder::Triangle()));
  const fs::path glb_tag = WriteTag("level.glb", tagbuilder::Build(tagbuilder::Triangle()));
  // A .gltf's buffer file would replace a tag named *.bin.
  const fs::path bin_tag = WriteTag("pair.bin", tagbuilder::Build(tagbuilder::Triangle()));
  // The tags in the cases below are built from the same triangle, so this one copy of the bytes
  // serves to check each of them.
  const std::string before = Contents(tag);
  // Each pair holds the tag that must survive and the arguments that would overwrite it, by the
  // default name, by -o, or through a companion file.
  const std::pair<fs::path, std::vector<std::string>> cases[] = {
      {tag, {tag.string()}},
      {tag, {"-o", tag.string(), tag.string()}},
      {mtl_tag, {"--mtl", mtl_tag.string()}},
      {glb_tag, {"-o", glb_tag.string(), glb_tag.string()}},
      {bin_tag, {"-o", (dir_ / "tags" / "pair.gltf").string(), bin_tag.string()}},
  };
  for (const auto& [converted, args] : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    const Outcome r = Convert(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("vellumar-convert: " + converted.string() + ": error 75: ", 0), 0u)
        << r.err;
    EXPECT_EQ(Contents(converted), before);
  }
  // In these two cases only the companion file would hit the tag. The refusal must also stop the
  // main file, or half of a pair would be left behind.
  EXPECT_FALSE(fs::exists(dir_ / "tags" / "mesh.obj"));
  EXPECT_FALSE(fs::exists(dir_ / "tags" / "pair.gltf"));

  // Nor over another tag of the run, in either order: the one whose output it is gets refused
  // before anything is written, by the file's identity.
  const fs::path other =
      WriteTag("level.scenario_structure_bsp", tagbuilder::Build(tagbuilder::Triangle()));
  // level.scenario_structure_bsp would by default be written to level.obj, which is the other tag.
  // It must be refused even when level.obj comes first and has already been dealt with.
  for (const auto& args : {std::vector<std::string>{other.string(), tag.string()},
                           std::vector<std::string>{tag.string(), other.string()}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    const Outcome r = Convert(args);
    EXPECT_EQ(r.status, 1);
    // The message is searched for anywhere in the text, because level.obj would be written over
    // itself and is reported too, on a line that may come first.
    EXPECT_NE(r.err.find("vellumar-convert: " + other.string() + ": error 75: Cannot write " +
                         tag.string() + ": it is another tag being converted"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(Contents(tag), before);
  }
}

#ifndef _WIN32
// Every file under folder, links not followed: a file's bytes (a long one's size and hash), a
// link's target, a FIFO or a folder as such. What a refusal must leave exactly as it was.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const std::string name = e.path().lexically_relative(folder).string();
    // This has to be asked first, because is_regular_file follows a link and would record the
    // target's bytes instead of the link.
    if (e.is_symlink()) {
      files[name] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      const std::string bytes = Contents(e.path());
      // Up to 99 bytes are kept as they are, so a failure shows the text; from 100 on, size and
      // hash stand in for them. The hash is good only for comparing snapshots taken in the same
      // process, as std::hash may differ between runs.
      files[name] = bytes.size() < 100 ? bytes
                                       : std::to_string(bytes.size()) + " bytes, hash " +
                                             std::to_string(std::hash<std::string>{}(bytes));
    } else {
      // A FIFO is only noted and not opened, since reading one without a writer would block the
      // test.
      files[name] = e.is_directory() ? "(folder)" : "(other)";
    }
  }
  return files;
}

// Every output the converter must refuse before its first byte, wherever its name comes from,
// and a few it must take: each run by a shell in a folder holding the tag t.tag, which the
// command's redirections may point the output at. A refusal leaves every file as it was, the tag
// too, and no temporary; a device or FIFO without a companion still takes the output.
TEST_F(ConvertTest, EveryOutputThatCannotTakeTheFilesIsRefusedBeforeTheFirstByte) {
  // The end shared by the messages for an OBJ with its library and for a glTF with its buffer
  // file.
  const std::string pair = " go side by side as files, and this is a device or FIFO";
  const std::string obj_pair = "an OBJ and its material library" + pair;
  struct Case {
    std::string what;
    std::string prepare;    // shell commands that make the folder's files
    std::string command;    // "$0" is the converter
    std::string refusal;    // the message after "error 75: ", or empty when it converts
    std::string undo = "";  // what lets the folder be removed afterwards
  } cases[] = {
      {"an OBJ beside the tag that is a device, with its library",
       "echo old > t.mtl; ln -s /dev/full t.obj;", R"("$0" --mtl t.tag)",
       "Cannot write t.obj: " + obj_pair},
      {"an OBJ in the output folder that is a device, with its library",
       "mkdir out; echo old > out/t.mtl; ln -s /dev/full out/t.obj;", R"("$0" --mtl -o out/ t.tag)",
       "Cannot write out/t.obj: " + obj_pair},
      {"a library that is a device", "ln -s /dev/null t.mtl;", R"("$0" --mtl t.tag)",
       "Cannot write t.mtl: " + obj_pair},
      {"a glTF's buffer file that is a FIFO", "mkfifo t.bin;", R"("$0" -o t.gltf t.tag)",
       "Cannot write t.bin: a glTF and its buffer file" + pair},
      {"standard output appending to the tag", "", R"("$0" -o - t.tag >> t.tag)",
       "Cannot write standard output: it is the tag being converted"},
      {"/dev/stdout open on the tag", "", R"("$0" -o /dev/stdout t.tag 1<> t.tag)",
       "Cannot write standard output: it is the tag being converted"},
      {"a descriptor open on the tag", "", R"("$0" --glb -o /dev/fd/3 t.tag 3<> t.tag)",
       "Cannot write /dev/fd/3: it is the tag being converted"},
      {"an append-only folder", "mkdir out && chattr +a out;", R"("$0" -o out/t.obj t.tag)",
       "Cannot write out/t.obj: its folder is append-only, so no file can be put in place there",
       "chattr -a out"},
      {"an immutable folder, named as a folder", "mkdir out && chattr +i out;",
       R"("$0" --glb -o out t.tag)",
       "Cannot write out/t.glb: its folder is immutable, so no file can be put in place there",
       "chattr -i out"},
      {"an append-only file", "echo old > t.obj && chattr +a t.obj;", R"("$0" t.tag)",
       "Cannot write t.obj: it is append-only, so it cannot be replaced", "chattr -a t.obj"},
      {"a device named by -o", "", R"("$0" -o /dev/null t.tag)", ""},
      {"a GLB beside the tag that is a device", "ln -s /dev/null t.glb;", R"("$0" --glb t.tag)",
       ""},
  };
  const fs::path folder = dir_ / "case";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directory(folder);
    // The tag is copied in under a short name for each case, so commands and messages can use
    // names relative to the folder.
    fs::copy_file(good_, folder / "t.tag");
    const Outcome made =
        RunProgram("/bin/sh", {"-c", "cd '" + folder.string() + "' && " + (c.prepare + " :")});
    if (made.status != 0) {
      // chattr needs root and a file system that keeps the flags; nothing else may fail.
      if (c.undo.empty()) ADD_FAILURE() << made.err;
      std::cout << "skipped " << c.what << ": " << made.err;
    } else {
      // Taken after the preparation, so the old files, links and FIFOs it made count as the state
      // to be kept.
      const std::map<std::string, std::string> before = Snapshot(folder);
      // With sh -c, the first argument after the script becomes $0, which is how the commands name
      // the converter. The shell opens the redirections before the converter starts, so the cases
      // use >> and <>, which do not truncate; a plain > would empty the tag first.
      const Outcome r = RunProgram(
          "/bin/sh", {"-c", "cd '" + folder.string() + "' && " + c.command, VELLUMAR_CONVERT});
      if (c.refusal.empty()) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
      } else {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "vellumar-convert: t.tag: error 75: " + c.refusal + "\n");
      }
      // This holds for the cases that convert as well: their output goes to a device, so no file
      // appears and a link stays a link.
      EXPECT_EQ(Snapshot(folder), before);
    }
    // The flags must be cleared first, since a file or folder that is append-only or immutable
    // cannot be removed.
    if (!c.undo.empty()) RunProgram("/bin/sh", {"-c", "cd '" + folder.string() + "' && " + c.undo});
    fs::remove_all(folder);
  }
}
#endif

// The sample is generated on Linux: the Windows C runtime's sin and cos round some results the
// other way, so the generator built there writes a few different bits.
#ifndef _WIN32
TEST_F(ConvertTest, TheShippedSampleIsWhatTheGeneratorWrites) {
  // Written to io/ and not over the shipped sample, which the test only reads.
  const fs::path fresh = dir_ / "io" / "sample.scenario_structure_bsp";
  const Outcome r = RunProgram(MAKE_SAMPLE, {fresh.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string shipped = Contents(SAMPLE_TAG);
  // Without this, an empty sample would match an empty result, and the message would not say which
  // path was read.
  ASSERT_FALSE(shipped.empty()) << SAMPLE_TAG;
  EXPECT_TRUE(Contents(fresh) == shipped)
      << "samples/sample.scenario_structure_bsp is out of date: run ninja regenerate_sample";
}
#endif

}  // namespace
}  // namespace vellumar
