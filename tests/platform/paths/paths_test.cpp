// The JSON file scan of a folder tree: order, nesting, what is left out, and
// a linked folder that points back up.
#include "platform/paths/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Each test gets a fresh folder made by mkdtemp under the system temporary folder, and TearDown
// removes the whole tree again, links included.
class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "trel-paths-XXXXXX").string();
    // mkdtemp fills in the XXXXXX inside the string's own buffer, so afterwards pattern names the
    // folder it created; on failure the assertion ends SetUp before root_ is set.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }
  void Touch(const std::string& relative) {
    // Touch first creates any missing parent folders, so "m/deeper/d.json" works in one call;
    // every file holds "{}".
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative) << "{}";
  }
  fs::path root_;
};

TEST_F(TempTree, JsonFilesComeInNameOrderWithSubfoldersWhereTheySort) {
  Touch("b.json");
  Touch("a.json");
  Touch("m/c.json");
  Touch("m/deeper/d.json");
  Touch("z.json");
  Touch("notes.txt");
  Touch("data.json.bak");
  fs::create_directories(root_ / "empty");
  // Only bare file names come back: c.json and d.json from folder m sit between b.json and z.json,
  // while notes.txt, data.json.bak and the empty folder add nothing.
  EXPECT_EQ(trel::paths::JsonFilesBelow(root_.string()),
            (std::vector<std::string>{"a.json", "b.json", "c.json", "d.json", "z.json"}));
}

TEST_F(TempTree, ALinkedFolderIsNotEnteredSoALoopEnds) {
  Touch("in/a.json");
  // "back" points at the root and "same" points at "in"; a.json is expected once, so neither link
  // is followed and the scan cannot loop.
  fs::create_directory_symlink(root_, root_ / "in" / "back");
  fs::create_directory_symlink(root_ / "in", root_ / "same");
  EXPECT_EQ(trel::paths::JsonFilesBelow(root_.string()), (std::vector<std::string>{"a.json"}));
}

TEST_F(TempTree, AMissingFolderGivesNothing) {
  EXPECT_TRUE(trel::paths::JsonFilesBelow((root_ / "missing").string()).empty());
}

}  // namespace
