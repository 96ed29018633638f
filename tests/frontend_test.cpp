// The steps both windows run, driven through hooks that record what a window would show, and the
// code page of the material list. No toolkit and no display.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "codepage.h"
#include "convert.h"
#include "gltfexport.h"
#include "layout.h"
#include "objexport.h"
#include "steps.h"
#include "tagbuilder.h"
#include "testfiles.h"

namespace {

using vellumar::LoadedBsp;
using vellumar::TagError;

namespace fs = std::filesystem;

// The same table gives the list's UTF-16 and the glTF names' UTF-8.
TEST(Windows1252Text, MapsEveryRowOfTheCodePage) {
  const struct {
    std::string bytes;
    std::u16string text;
    std::string utf8;
  } cases[] = {
      {"", u"", ""},
      {"shaders\\rock", u"shaders\\rock", "shaders\\rock"},
      // A stored NUL is a character too.
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
      {"\x7F\x80\x9F\xA0\xFF", u"\u007F\u20AC\u0178\u00A0\u00FF",
       "\x7F\xE2\x82\xAC\xC5\xB8\xC2\xA0\xC3\xBF"},
      // Unassigned in the code page.
      {"\x81\x8D\x8F\x90\x9D", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"caf\xE9 \x80uro \x99", u"caf\u00E9 \u20ACuro \u2122",
       "caf\xC3\xA9 \xE2\x82\xACuro \xE2\x84\xA2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vellumar::Windows1252Text(c.bytes), c.text);
    EXPECT_EQ(vellumar::Windows1252Utf8(c.bytes), c.utf8);
  }
}

TEST(ErrorBoxText, NumberThenDescription) {
  EXPECT_EQ(vellumar::ErrorBoxText(TagError(9, "Material name at offset 12 (0xC) is empty", 12)),
            "Error 9: Material name at offset 12 (0xC) is empty");
}

// The callbacks a window passes the steps, each use recorded in order.
struct FakeWindow {
  std::vector<std::string> events;
  std::vector<std::string> list;
  std::vector<fs::path> answers;   // one per dialog use; an empty path cancels
  fs::path file;                   // the dialog's kept file: the last answer unless set
  std::vector<fs::path> proposed;  // the kept file each dialog use opened on
  int save_type = 1;               // the file type chosen in the save dialog
  vellumar::ExportOptions options;
  std::vector<int32_t> progress;
  std::vector<int> errors;

  vellumar::WindowHooks Hooks() {
    auto ask = [this](const char* kind) {
      return [this, kind](const vellumar::FileQuestion& q) {
        events.push_back(std::string(kind) + " " + q.Title + " [" + q.Filter + "]");
        proposed.push_back(file);
        file = answers.empty() ? fs::path() : answers.front();
        if (!answers.empty()) answers.erase(answers.begin());
        return file;
      };
    };
    return {
        .ClearList = [this] { events.push_back("clear"), list.clear(); },
        .ListNames =
            [this](const std::vector<std::string>& names) {
              events.push_back("list"), list = names;
            },
        .AskOpen = ask("open"),
        .AskSave = ask("save"),
        .DialogFile = [this] { return file; },
        .SetDialogFile = [this](const fs::path& f) { file = f; },
        .SaveType = [this] { return save_type; },
        .Options = [this] { return options; },
        .SetProgressMaximum = [this](int32_t m) { events.push_back("max " + std::to_string(m)); },
        .SetProgress =
            [this](int32_t v) {
              events.push_back("bar " + std::to_string(v)), progress.push_back(v);
            },
        .ShowError =
            [this](const TagError& e) {
              events.push_back("error " + std::to_string(e.Number())), errors.push_back(e.Number());
            },
    };
  }
};

// Three sections, the middle one without materials, so the bar counts sections, not materials.
tagbuilder::Tag Level() {
  tagbuilder::Tag t;
  t.sections.push_back(
      {{tagbuilder::Mesh("shaders\\rock wall", 4, 1), tagbuilder::Mesh("grass", 4, 5)}, {}});
  t.sections.push_back({});
  t.sections.push_back({{tagbuilder::Mesh("x\\caf\xE9", 4, 9)}, {}});
  return t;
}

class Steps : public testing::Test {
 protected:
  fs::path Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    const fs::path path = dir_ / name;
    testsupport::WriteBytes(path, bytes);
    return path;
  }
  fs::path Level() const {
    return Write("level.scenario_structure_bsp", tagbuilder::Build(::Level()));
  }
  // Claims more sections than the file holds.
  fs::path Damaged() const {
    tagbuilder::Tag tag = ::Level();
    tag.section_count = 1000;
    return Write("damaged.scenario_structure_bsp", tagbuilder::Build(tag));
  }
  std::vector<std::string> Entries() const { return testsupport::Listing(dir_.Path()); }

  const testsupport::TempDir dir_{"vellumar-steps"};
  FakeWindow window_;
  std::optional<LoadedBsp> loaded_;
};

const std::string kOpen =
    "open Open BSP Tag [Structure BSP Tags (*.scenario_structure_bsp)|*.scenario_structure_bsp]";
const std::string kSave =
    "save Save Mesh [Wavefront Object (*.obj*)|*.obj*|glTF Binary (*.glb)|*.glb|glTF "
    "(*.gltf)|*.gltf]";

TEST_F(Steps, OpenEmptiesTheListBeforeAskingAndListsTheRawNames) {
  window_.list = {"stale"};
  window_.answers = {Level()};
  vellumar::OpenTag(loaded_, window_.Hooks());
  EXPECT_EQ(window_.events, (std::vector<std::string>{"clear", kOpen, "list"}));
  EXPECT_EQ(window_.list, (std::vector<std::string>{"rock_wall", "grass", "caf\xE9"}));
  ASSERT_TRUE(loaded_);
  EXPECT_EQ(loaded_->SectionCount, 3);
}

const std::vector<std::string> kLevelNames{"rock_wall", "grass", "caf\xE9"};

// Emptied while the dialog is open, the list shows the tag still loaded again once it has closed
// without a new one, and Save Mesh proposes that tag's file again, not the failed one.
TEST_F(Steps, OpenWithoutANewTagListsTheTagStillLoadedAndKeepsItsFile) {
  const fs::path level = Level();
  const struct {
    const char* what;
    fs::path answer;
    std::vector<std::string> events;  // from the second open on
  } cases[] = {
      {"cancelled", {}, {"clear", kOpen, "clear", "list"}},
      {"damaged", Damaged(), {"clear", kOpen, "clear", "list", "error 6"}},
      {"missing",
       dir_ / "absent.scenario_structure_bsp",
       {"clear", kOpen, "clear", "list", "error 53"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    window_ = {};
    loaded_.reset();
    window_.answers = {level, c.answer, dir_ / "kept"};
    vellumar::OpenTag(loaded_, window_.Hooks());
    window_.events.clear();
    vellumar::OpenTag(loaded_, window_.Hooks());
    EXPECT_EQ(window_.events, c.events);
    EXPECT_EQ(window_.list, kLevelNames);
    EXPECT_EQ(window_.file, level);

    vellumar::ExportObj(loaded_, window_.Hooks());
    EXPECT_EQ(window_.proposed.back(), level);
    EXPECT_EQ(testsupport::Contents(dir_ / "kept.obj"),
              vellumar::BuildObjText(vellumar::LoadBspFile(level), {}).ToString());
    fs::remove(dir_ / "kept.obj");
  }
}

// Nothing loaded before: the list stays empty and the dialog keeps what it had.
TEST_F(Steps, FailedFirstOpenLeavesTheListEmpty) {
  window_.file = dir_ / "earlier.obj";
  window_.answers = {Damaged()};
  vellumar::OpenTag(loaded_, window_.Hooks());
  EXPECT_EQ(window_.errors.size(), 1u);
  EXPECT_TRUE(window_.list.empty());
  EXPECT_EQ(window_.file, dir_ / "earlier.obj");
  EXPECT_FALSE(loaded_);
}

// A failure that is no tag error, out of memory or anything else, still ends in the box with a
// number, and the window goes on.
TEST_F(Steps, AnyFailureOfACommandIsShownAsANumberedError) {
  struct Case {
    std::function<void()> thrower;
    int number;
  };
  const Case cases[] = {
      {[] { throw std::bad_alloc(); }, vellumar::kErrOutOfMemory},
      {[] { throw std::runtime_error("unforeseen"); }, vellumar::kErrFileAccess},
      {[] { throw 42; }, vellumar::kErrFileAccess},
  };
  for (const Case& c : cases) {
    FakeWindow window;
    window.answers = {Level()};
    vellumar::WindowHooks hooks = window.Hooks();
    hooks.ListNames = [&c](const std::vector<std::string>&) { c.thrower(); };
    std::optional<LoadedBsp> loaded;
    vellumar::OpenTag(loaded, hooks);
    EXPECT_EQ(window.errors, std::vector<int>{c.number});
  }
}

// A tag given at start or dropped: the dialog takes it once loaded; a bad one leaves the window as
// the tag before had it.
TEST_F(Steps, GivenTagIsKeptByTheDialogOnlyOnceLoaded) {
  const fs::path level = Level();
  vellumar::LoadTag(level, loaded_, window_.Hooks());
  EXPECT_EQ(window_.list, kLevelNames);
  EXPECT_EQ(window_.file, level);
  EXPECT_TRUE(window_.errors.empty());

  window_.events.clear();
  vellumar::LoadTag(Damaged(), loaded_, window_.Hooks());
  EXPECT_EQ(window_.events, (std::vector<std::string>{"clear", "clear", "list", "error 6"}));
  EXPECT_EQ(window_.list, kLevelNames);
  EXPECT_EQ(window_.file, level);
  ASSERT_TRUE(loaded_);
  EXPECT_EQ(loaded_->SectionCount, 3);
}

TEST_F(Steps, OpenOfAMissingFileShowsFileNotFound) {
  window_.answers = {dir_ / "absent.scenario_structure_bsp"};
  vellumar::OpenTag(loaded_, window_.Hooks());
  EXPECT_EQ(window_.errors, std::vector<int>{vellumar::kErrFileNotFound});
  EXPECT_FALSE(loaded_);
}

TEST_F(Steps, ConvertWithNothingLoadedDoesNothing) {
  vellumar::ExportObj(loaded_, window_.Hooks());
  EXPECT_TRUE(window_.events.empty());
  EXPECT_TRUE(window_.progress.empty());
}

// The bar runs through every section as the values are checked before the save dialog opens, and
// again as the file is written.
TEST_F(Steps, ConvertMovesTheBarBySectionThenAsksAndWritesTheTicksChosen) {
  const fs::path tag = Level();
  loaded_ = vellumar::LoadBspFile(tag);
  const struct {
    bool normals, texcoords;
    const char* answer;
    const char* file;
  } cases[] = {
      {true, true, "both", "both.obj"},
      {false, true, "texcoords.OBJ", "texcoords.OBJ"},
      {true, false, "normals.obj.txt", "normals.obj.txt.obj"},
      {false, false, "neither.Obj", "neither.Obj"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    window_ = {};
    window_.options = {.Normals = c.normals, .TexCoords = c.texcoords};
    window_.answers = {dir_ / c.answer};
    vellumar::ExportObj(loaded_, window_.Hooks());
    EXPECT_EQ(window_.events, (std::vector<std::string>{"max 3", "bar 1", "bar 2", "bar 3", kSave,
                                                        "bar 1", "bar 2", "bar 3"}));
    EXPECT_EQ(testsupport::Contents(dir_ / c.file),
              vellumar::BuildObjText(*loaded_, {.Normals = c.normals, .TexCoords = c.texcoords})
                  .ToString());
  }
}

// A typed extension decides by itself, whatever type is chosen.
TEST_F(Steps, TheTypeOrTheTypedExtensionChoosesTheFormat) {
  using vellumar::ExportFormat;
  loaded_ = vellumar::LoadBspFile(Level());
  const vellumar::ExportOptions glb_options = {.Normals = false, .TexCoords = true};
  const testsupport::TempDir reference("vellumar-steps-reference");
  const struct {
    int type;
    const char* answer;
    const char* file;
    ExportFormat format;
  } cases[] = {
      {2, "chosen", "chosen.glb", ExportFormat::kGlb},
      {2, "typed.OBJ", "typed.OBJ", ExportFormat::kObj},
      {1, "typed.GLB", "typed.GLB", ExportFormat::kGlb},
      {2, "named.glb", "named.glb", ExportFormat::kGlb},
      {1, "plain", "plain.obj", ExportFormat::kObj},
      {2, "mesh.obj.txt", "mesh.obj.txt.glb", ExportFormat::kGlb},
      {3, "text", "text.gltf", ExportFormat::kGltf},
      {1, "typed.GLTF", "typed.GLTF", ExportFormat::kGltf},
      {3, "typed.glb", "typed.glb", ExportFormat::kGlb},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    window_ = {};
    window_.options = {.Normals = false, .TexCoords = true};
    window_.answers = {dir_ / c.answer};
    window_.save_type = c.type;
    vellumar::ExportObj(loaded_, window_.Hooks());
    EXPECT_TRUE(window_.errors.empty());
    EXPECT_EQ(window_.progress, (std::vector<int32_t>{1, 2, 3, 1, 2, 3}));
    const std::string written = testsupport::Contents(dir_ / c.file);
    if (c.format == ExportFormat::kObj) {
      EXPECT_EQ(written, vellumar::BuildObjText(*loaded_, window_.options).ToString());
    } else if (c.format == ExportFormat::kGlb) {
      EXPECT_TRUE(written == vellumar::BuildGlb(*loaded_, glb_options).ToString());
    } else {
      vellumar::ExportOptions gltf = glb_options;
      gltf.Format = vellumar::ExportFormat::kGltf;
      vellumar::Export(*loaded_, gltf, false, vellumar::ExportTarget::File(reference / c.file));
      const fs::path bin = vellumar::GltfBinFileName(fs::path(c.file));
      EXPECT_EQ(written, testsupport::Contents(reference / c.file));
      EXPECT_TRUE(testsupport::Contents(dir_ / bin) == testsupport::Contents(reference / bin));
      EXPECT_NE(testsupport::Contents(dir_ / bin), "");
    }
  }
}

// What every format refuses alike is shown before the save dialog, with the bar run once; what
// only the chosen format refuses comes right after the dialog, before any file is touched.
TEST_F(Steps, ATagFailsBeforeTheDialogUnlessOnlyTheChosenFormatRefusesIt) {
  // A face of the first material names a vertex of the second: an OBJ numbers the vertices of
  // the whole file, a glTF only those of the face's own material.
  tagbuilder::Tag only_glb = ::Level();
  only_glb.sections[0].materials[0].faces[0] = {0, 1, 4};
  tagbuilder::Tag bad_value = ::Level();
  bad_value.sections[2].materials[0].vertices[1].px = std::numeric_limits<float>::quiet_NaN();
  const std::string out_of_range = "error " + std::to_string(vellumar::kErrOutOfRange);
  const std::string overflow = "error " + std::to_string(vellumar::kErrOverflow);
  const struct {
    const char* what;
    tagbuilder::Tag tag;
    int type;
    std::vector<std::string> events;
    const char* written;  // or null
  } cases[] = {
      {"only a glTF refuses it, as a GLB",
       only_glb,
       2,
       {"max 3", "bar 1", "bar 2", "bar 3", kSave, out_of_range},
       nullptr},
      {"only a glTF refuses it, as a .gltf",
       only_glb,
       3,
       {"max 3", "bar 1", "bar 2", "bar 3", kSave, out_of_range},
       nullptr},
      {"only a glTF refuses it, as an OBJ",
       only_glb,
       1,
       {"max 3", "bar 1", "bar 2", "bar 3", kSave, "bar 1", "bar 2", "bar 3"},
       "mesh.obj"},
      {"every format refuses it",
       bad_value,
       2,
       {"max 3", "bar 1", "bar 2", "bar 3", overflow},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path tag = Write("level.scenario_structure_bsp", tagbuilder::Build(c.tag));
    loaded_ = vellumar::LoadBspFile(tag);
    window_ = {};
    window_.answers = {dir_ / "mesh"};
    window_.save_type = c.type;
    vellumar::ExportObj(loaded_, window_.Hooks());
    EXPECT_EQ(window_.events, c.events);
    std::vector<std::string> entries = {"level.scenario_structure_bsp"};
    if (c.written) entries.push_back(c.written);
    EXPECT_EQ(Entries(), entries);
    if (c.written) fs::remove(dir_ / c.written);
  }
}

TEST_F(Steps, CancelledSaveWritesNothing) {
  loaded_ = vellumar::LoadBspFile(Level());
  window_.answers = {{}};
  vellumar::ExportObj(loaded_, window_.Hooks());
  EXPECT_TRUE(window_.errors.empty());
  EXPECT_EQ(Entries(), std::vector<std::string>{"level.scenario_structure_bsp"});
}

TEST_F(Steps, UnwritableTargetShowsFileAccessAndLeavesNoFile) {
  loaded_ = vellumar::LoadBspFile(Level());
  window_.answers = {dir_ / "no such folder" / "mesh"};
  vellumar::ExportObj(loaded_, window_.Hooks());
  EXPECT_EQ(window_.errors, std::vector<int>{vellumar::kErrFileAccess});
  EXPECT_EQ(Entries(), std::vector<std::string>{"level.scenario_structure_bsp"});
}

namespace layout = vellumar::layout;

// The pixels and colours the window was drawn with, which both windows' tests hold them to.
TEST(Layout, TheWindowAsDrawn) {
  EXPECT_EQ(layout::kClientWidth, 239);
  EXPECT_EQ(layout::kClientHeight, 377);
  const layout::Rgb black{0, 0, 0}, caption{128, 128, 255};
  const struct {
    const layout::Control& control;
    std::string_view parent;
    layout::Box box;
    std::optional<layout::Rgb> back, text;
  } cases[] = {
      {layout::kImage1, "frmMain", {0, 0, 240, 380}, {}, {}},
      {layout::kFrame1, "frmMain", {0, 160, 241, 193}, black, {}},
      {layout::kLabel1, "Frame1", {8, 0, 105, 17}, black, caption},
      {layout::kList1,
       "Frame1",
       {8, 16, 225, 108},
       layout::Rgb{0, 0, 128},
       layout::Rgb{255, 255, 255}},
      {layout::kCommand1, "Frame1", {8, 128, 73, 17}, layout::Rgb{192, 192, 192}, {}},
      {layout::kProgressBar1, "Frame1", {88, 128, 145, 17}, {}, {}},
      {layout::kCheck2, "Frame1", {8, 152, 145, 17}, black, caption},
      {layout::kCheck1, "Frame1", {8, 168, 129, 17}, black, caption},
  };
  ASSERT_EQ(std::size(cases), layout::kControls.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.control.Name));
    EXPECT_NE(std::ranges::find(layout::kControls, &c.control), layout::kControls.end());
    EXPECT_EQ(c.control.Parent, c.parent);
    EXPECT_EQ(c.control.Place, c.box);
    EXPECT_EQ(c.control.Back, c.back);
    EXPECT_EQ(c.control.Text, c.text);
  }
}

// Tab indices number the controls from 0 without a gap or a twin; Tab starts at Check2, the
// first of them that takes the focus.
TEST(Layout, TabIndicesAreAnOrderStartingAtCheck2) {
  std::vector<int> indices;
  const layout::Control* first = nullptr;
  for (const layout::Control* control : layout::kControls) {
    if (control->TabIndex < 0) continue;
    indices.push_back(control->TabIndex);
    if (layout::TakesFocus(*control) && (!first || control->TabIndex < first->TabIndex))
      first = control;
  }
  std::ranges::sort(indices);
  for (size_t i = 0; i < indices.size(); ++i) EXPECT_EQ(indices[i], int(i));
  EXPECT_EQ(first, &layout::kCheck2);
}

TEST(Layout, MenuCaptionsMarkTheirAccessKeys) {
  const struct {
    const layout::MenuEntry& entry;
    std::string marked;
  } cases[] = {
      {layout::kMnuFile, "&File"},
      {layout::kMnuFileOpen, "&Open..."},
      {layout::kMnuFileExit, "E&xit"},  // the key given in capitals, the caption's letter kept
  };
  ASSERT_EQ(std::size(cases), layout::kMenu.size());
  for (const auto& c : cases) EXPECT_EQ(layout::MarkedCaption(c.entry), c.marked);
}

}  // namespace
