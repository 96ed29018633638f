// The steps both windows run, driven through hooks that record what a window would show, and the
// code page of the material list. No toolkit and no display.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codepage.h"
#include "steps.h"
#include "tagbuilder.h"
#include "testfiles.h"

namespace {

using vellumar::LoadedBsp;
using vellumar::TagError;

namespace fs = std::filesystem;

TEST(Windows1252Text, MapsEveryRowOfTheCodePage) {
  const struct {
    std::string bytes;
    std::u16string text;
  } cases[] = {
      {"", u""},
      {"shaders\\rock", u"shaders\\rock"},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},  // a stored NUL is a character too
      {"\x7F\x80\x9F\xA0\xFF", u"\u007F\u20AC\u0178\u00A0\u00FF"},
      {"\x81\x8D\x8F\x90\x9D", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},  // unassigned in the code page
      {"caf\xE9 \x80uro \x99", u"caf\u00E9 \u20ACuro \u2122"},
  };
  for (const auto& c : cases) EXPECT_EQ(vellumar::Windows1252Text(c.bytes), c.text);
}

TEST(ErrorBoxText, NumberThenDescription) {
  EXPECT_EQ(vellumar::ErrorBoxText(TagError(9, "Material name at offset 12 (0xC) is empty", 12)),
            "Error 9: Material name at offset 12 (0xC) is empty");
}

// What a window lends the steps, each use recorded in order.
struct FakeWindow {
  std::vector<std::string> events;
  std::vector<std::string> list;
  std::vector<fs::path> answers;  // one per dialog use; an empty path cancels
  vellumar::ObjOptions options;
  std::vector<int32_t> progress;
  std::vector<int> errors;

  vellumar::WindowHooks Hooks() {
    auto ask = [this](const char* kind) {
      return [this, kind](const vellumar::FileQuestion& q) {
        events.push_back(std::string(kind) + " " + q.Title + " [" + q.Filter + "]");
        fs::path answer = answers.empty() ? fs::path() : answers.front();
        if (!answers.empty()) answers.erase(answers.begin());
        return answer;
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
        .Options = [this] { return options; },
        .SetProgressMaximum = [this](int32_t m) { events.push_back("max " + std::to_string(m)); },
        .SetProgress = [this](int32_t v) { progress.push_back(v); },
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
const std::string kSave = "save Save Mesh [Wavefront Object (*.obj*)|*.obj*]";

TEST_F(Steps, OpenEmptiesTheListBeforeAskingAndListsTheRawNames) {
  window_.list = {"stale"};
  window_.answers = {Level()};
  vellumar::OpenTag(loaded_, window_.Hooks());
  EXPECT_EQ(window_.events, (std::vector<std::string>{"clear", kOpen, "list"}));
  EXPECT_EQ(window_.list, (std::vector<std::string>{"rock_wall", "grass", "caf\xE9"}));
  ASSERT_TRUE(loaded_);
  EXPECT_EQ(loaded_->SectionCount, 3);
}

TEST_F(Steps, CancelledOpenLeavesTheListEmptyAndTheTagLoaded) {
  window_.answers = {Level(), {}};
  vellumar::OpenTag(loaded_, window_.Hooks());
  vellumar::OpenTag(loaded_, window_.Hooks());
  EXPECT_TRUE(window_.list.empty());
  EXPECT_TRUE(window_.errors.empty());
  EXPECT_TRUE(loaded_);
}

// The box comes after the list was emptied; Convert! then still exports the tag loaded before.
TEST_F(Steps, FailedOpenShowsTheErrorAndKeepsTheTagLoadedBefore) {
  window_.answers = {Level(), Damaged(), dir_ / "kept"};
  vellumar::OpenTag(loaded_, window_.Hooks());
  window_.events.clear();
  vellumar::OpenTag(loaded_, window_.Hooks());
  ASSERT_EQ(window_.errors.size(), 1u);
  EXPECT_EQ(window_.events, (std::vector<std::string>{
                                "clear", kOpen, "error " + std::to_string(window_.errors[0])}));
  EXPECT_TRUE(window_.list.empty());

  vellumar::ExportObj(loaded_, window_.Hooks());
  EXPECT_EQ(testsupport::Contents(dir_ / "kept.obj"),
            vellumar::BuildObjText(vellumar::LoadBspFile(Level()), {}).ToString());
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

// The bar runs through every section before the save dialog opens, and is not reset after.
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
    EXPECT_EQ(window_.events, (std::vector<std::string>{"max 3", kSave}));
    EXPECT_EQ(window_.progress, (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(testsupport::Contents(dir_ / c.file),
              vellumar::BuildObjText(*loaded_, {.Normals = c.normals, .TexCoords = c.texcoords})
                  .ToString());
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

}  // namespace
