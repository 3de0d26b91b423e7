// The window and theme file against a real folder: its place and text, the
// lenient reading, the one-time INI migration, and the layout switch driven
// through a window that reports like the desktop window does.
#include "config/fileconfig/fileconfig.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "test_support.h"

namespace trel::config {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kProduct = "HALDRIN TREL";

class FileConfigTest : public ::testing::Test {
 protected:
  // The config folder is placed under XDG_CONFIG_HOME, so pointing it at dir_ gives each test a
  // fresh folder.
  void SetUp() override { setenv("XDG_CONFIG_HOME", dir_.Path().c_str(), 1); }
  std::string Folder() const { return dir_ / "VELDOR/HALDRIN TREL"; }
  std::string JsonPath() const { return Folder() + "/HALDRIN TREL.json"; }
  std::string IniPath() const { return Folder() + "/HALDRIN TREL.ini"; }
  void WriteIni(const std::string& text) {
    fs::create_directories(Folder());
    testing::WriteFile(IniPath(), text);
  }

  testing::TempDir dir_;
};

TEST_F(FileConfigTest, FirstStartKeepsDefaultsAndWritesTabbedJsonOnSave) {
  FileConfig config;
  ASSERT_TRUE(config.Initialize(kProduct));
  EXPECT_EQ(config.FileName(), JsonPath());
  EXPECT_TRUE(fs::is_directory(Folder()));
  EXPECT_FALSE(fs::exists(JsonPath())) << "nothing is written until a save";
  // The default layout has left and top at -1, a size of 1024 by 800, and the window maximized.
  EXPECT_EQ(config.Admin(), (WndPos{-1, -1, 1024, 800, true}));
  EXPECT_EQ(config.Live(), (WndPos{-1, -1, 1024, 800, true}));

  config.SetTheme("dark<&>");
  ASSERT_TRUE(config.Save());
  EXPECT_EQ(testing::ReadFile(JsonPath()),
            "{\n"
            "\t\"admin\": {\n"
            "\t\t\"left\": -1,\n\t\t\"top\": -1,\n\t\t\"width\": 1024,\n\t\t\"height\": 800,\n"
            "\t\t\"maximize\": true\n"
            "\t},\n"
            "\t\"live\": {\n"
            "\t\t\"left\": -1,\n\t\t\"top\": -1,\n\t\t\"width\": 1024,\n\t\t\"height\": 800,\n"
            "\t\t\"maximize\": true\n"
            "\t},\n"
            "\t\"parameters\": {\n"
            "\t\t\"Theme\": \"dark\\u003c\\u0026\\u003e\"\n"
            "\t}\n"
            "}");

  FileConfig again;
  ASSERT_TRUE(again.Initialize(kProduct));
  EXPECT_EQ(again.UserParam().Theme, "dark<&>");
}

// Key names match without regard to case. Fields that are absent keep their previous values, so
// only left, width and maximize change for admin. A null live stays at WndPos{}, and the unknown
// key "other" is ignored.
TEST_F(FileConfigTest, LoadMatchesNamesWithoutCaseAndKeepsWhatIsMissing) {
  FileConfig config;
  ASSERT_TRUE(config.Initialize(kProduct));
  testing::WriteFile(JsonPath(),
                     R"({"ADMIN": {"Left": 10, "WIDTH": 1300, "maximize": false},
                         "live": null, "Parameters": {"theme": "blue"}, "other": 1})");
  ASSERT_TRUE(config.Load());
  EXPECT_EQ(config.Admin(), (WndPos{10, -1, 1300, 800, false}));
  EXPECT_EQ(config.Live(), WndPos{});
  EXPECT_EQ(config.UserParam().Theme, "blue");
}

// The numbers 0, 1 and 2 after "status" in the text are the load codes: no file name before
// Initialize, a missing file, and JSON that cannot be decoded. Truncated JSON changes nothing.
TEST_F(FileConfigTest, LoadErrorsCarryTheirCodes) {
  FileConfig unnamed;
  auto none = unnamed.Load();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Code(), kLoadNoFileName);
  EXPECT_EQ(none.error().Text(), "status 0: err failed to load configuration file name empty");
  // Without Initialize there is no file name, so Save fails too.
  EXPECT_TRUE(unnamed.Save().error().Is(kConfigFileNameEmpty));

  FileConfig config;
  ASSERT_TRUE(config.Initialize(kProduct));
  auto missing = config.Load();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Code(), kLoadUnreadable);
  EXPECT_TRUE(missing.error().Text().starts_with("status 1: err failed to load configuration"));

  testing::WriteFile(JsonPath(), "{\"admin\": ");
  auto broken = config.Load();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().Code(), kLoadUndecodable);
  EXPECT_EQ(config.Admin(), WndPos{});

  // A value of the wrong type is skipped; the rest is still read.
  testing::WriteFile(JsonPath(),
                     R"({"admin": {"left": "x", "top": 7, "width": 1.5, "height": 1e10},
                         "live": 3, "parameters": {"Theme": "green"}})");
  // The string left, the fractional width, the height 1e10 (beyond int range) and the numeric live
  // are each skipped, while top 7 and the theme are taken. Load still returns the first type
  // error.
  auto mistyped = config.Load();
  ASSERT_FALSE(mistyped);
  EXPECT_EQ(mistyped.error().Code(), kLoadUndecodable);
  EXPECT_TRUE(mistyped.error().Text().starts_with("status 2: err json: cannot unmarshal string"))
      << mistyped.error().Text();
  EXPECT_EQ(config.Admin(), (WndPos{-1, 7, 1024, 800, true}));
  EXPECT_EQ(config.UserParam().Theme, "green");
}

// Save does not recreate a removed folder.
TEST_F(FileConfigTest, SaveFailsWhenTheFolderIsGone) {
  FileConfig config;
  ASSERT_TRUE(config.Initialize(kProduct));
  fs::remove_all(Folder());
  auto saved = config.Save();
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().Is(kConfigSaveFailed));
}

// A plain file at the first folder level makes directory creation fail. The message names the
// whole intended folder.
TEST_F(FileConfigTest, InitializeFailsWhenTheFolderCannotBeMade) {
  testing::WriteFile(dir_ / "VELDOR", "a file where the folder should be");
  FileConfig config;
  auto init = config.Initialize(kProduct);
  ASSERT_FALSE(init);
  EXPECT_TRUE(init.error().Is(kCreateDirectoryFailed));
  EXPECT_EQ(init.error().Text(), "Failed to create directory " + Folder());
}

struct IniCase {
  const char* name;
  const char* text;
  WndPos admin;
  WndPos live;
};

// Each case starts with only the INI file in a fresh folder. Initialize must move its values into
// the JSON file and delete the INI file, and a second instance must read the same values from the
// JSON file.
TEST_F(FileConfigTest, OlderIniFileIsMigratedOnce) {
  const WndPos d;
  // Negative sizes are ignored. maximize takes no, F and ON without regard to case, and an unknown
  // word leaves it as it was. Section and key names are case-sensitive, and [DEFAULT] is not
  // applied. Values beyond 32 bits or with trailing letters are ignored, but a leading + is
  // accepted. An unparsable file applies nothing, yet it is still migrated.
  const std::vector<IniCase> cases = {
      {"invalid values are ignored",
       "[admin]\nwidth=1200\nheight=-5\nmaximize=no\n",
       {-1, -1, 1200, 800, false},
       d},
      {"both sections",
       "[live]\nleft=5\ntop=6\nwidth=640\nheight=480\nmaximize=ON\n[admin]\nmaximize=F\n",
       {-1, -1, 1024, 800, false},
       {5, 6, 640, 480, true}},
      {"names compare exactly",
       "[Admin]\nwidth=1\n[DEFAULT]\nwidth=2\n[admin]\nWidth=3\nleft=4\n",
       {4, -1, 1024, 800, true},
       d},
      {"values beyond 32 bits and unknown words",
       "[admin]\nwidth=4294967296\nheight=12abc\nmaximize=maybe\ntop=+9\n",
       {-1, 9, 1024, 800, true},
       d},
      {"a file that cannot be parsed changes nothing", "[admin]\nwidth=1200\n[live\n", d, d},
  };
  for (const IniCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Folder());
    WriteIni(c.text);
    FileConfig config;
    ASSERT_TRUE(config.Initialize(kProduct));
    EXPECT_EQ(config.Admin(), c.admin);
    EXPECT_EQ(config.Live(), c.live);
    EXPECT_FALSE(fs::exists(IniPath()));
    ASSERT_TRUE(fs::exists(JsonPath()));

    FileConfig reread;
    ASSERT_TRUE(reread.Initialize(kProduct));
    EXPECT_EQ(reread.Admin(), c.admin);
    EXPECT_EQ(reread.Live(), c.live);
  }
}

// An existing JSON file stops the migration: its width is used and the INI file stays where it is.
TEST_F(FileConfigTest, JsonFileWinsOverAnIniFile) {
  fs::create_directories(Folder());
  testing::WriteFile(JsonPath(), R"({"admin": {"width": 900}})");
  WriteIni("[admin]\nwidth=1200\n");
  FileConfig config;
  ASSERT_TRUE(config.Initialize(kProduct));
  EXPECT_EQ(config.Admin().Width, 900);
  EXPECT_TRUE(fs::exists(IniPath()));
}

// A window that records what it is asked to do and, like a real one,
// reports the geometry changes that requests cause.
class RecordingWindow : public LayoutWindow {
 public:
  std::vector<std::string> calls;
  // Set by HandleWindowSizePos. Calling these callbacks plays the part of the desktop reporting
  // geometry changes.
  Watchers watchers;
  bool maximized = false;

  void WatchSizePos(Watchers w) override { watchers = std::move(w); }
  void SetWindowPosSize(int left, int top, int width, int height) override {
    calls.push_back("pos " + std::to_string(left) + " " + std::to_string(top) + " " +
                    std::to_string(width) + " " + std::to_string(height));
    // Only positive sizes and positions are reported, so a -1 position triggers no position
    // report.
    if (width > 0 && height > 0) watchers.size(width, height);
    if (left > 0 && top > 0) watchers.position(left, top);
  }
  void MaximizeWindow() override {
    calls.push_back("maximize");
    maximized = true;
    watchers.maximize(1);
  }
  void RestoreWindow() override {
    calls.push_back("restore");
    maximized = false;
    watchers.maximize(0);
  }
};

// The admin layout is applied with one position call and no maximize, because its maximize is
// false. Later reports then update admin.
TEST_F(FileConfigTest, WindowReportsGoIntoTheCurrentLayout) {
  fs::create_directories(Folder());
  testing::WriteFile(JsonPath(),
                     R"({"admin": {"left": 20, "top": 30, "width": 800, "height": 600,
                                   "maximize": false},
                         "live": {"left": 40, "top": 50, "width": 700, "height": 500}})");
  FileConfig config;
  ASSERT_TRUE(config.Initialize(kProduct));
  RecordingWindow window;
  config.HandleWindowSizePos("admin", window);
  EXPECT_EQ(window.calls, (std::vector<std::string>{"pos 20 30 800 600"}));

  window.watchers.size(1000, 700);
  window.watchers.position(11, 12);
  EXPECT_EQ(config.Admin(), (WndPos{11, 12, 1000, 700, false}));

  // Switching to "live" records nothing of the switch itself, then moves
  // change only the live layout.
  window.calls.clear();
  ASSERT_TRUE(config.UpdateLogInOut("live"));
  // The live file entry has no maximize, so its default of true adds a maximize call after the
  // position call.
  EXPECT_EQ(window.calls, (std::vector<std::string>{"pos 40 50 700 500", "maximize"}));
  EXPECT_EQ(config.Account(), "live");
  EXPECT_FALSE(config.Locked());
  EXPECT_EQ(config.Admin(), (WndPos{11, 12, 1000, 700, false}));
  EXPECT_EQ(config.Live(), (WndPos{40, 50, 700, 500, true}));
  window.watchers.position(60, 70);
  EXPECT_EQ(config.Live().Left, 60);
  EXPECT_EQ(config.Admin().Left, 11);

  // The switch was saved.
  FileConfig saved;
  // A new instance sees the admin values, so the layout was written to the file during
  // UpdateLogInOut.
  ASSERT_TRUE(saved.Initialize(kProduct));
  EXPECT_EQ(saved.Admin(), (WndPos{11, 12, 1000, 700, false}));
}

// The default live layout is maximized, so HandleWindowSizePos maximizes the window. An unknown
// account gives kAccountNotFound, restores the window and keeps the current account.
TEST_F(FileConfigTest, UnknownAccountRestoresTheWindowAndKeepsTheCurrentOne) {
  FileConfig config;
  ASSERT_TRUE(config.Initialize(kProduct));
  RecordingWindow window;
  config.HandleWindowSizePos("live", window);
  ASSERT_TRUE(window.maximized);

  window.calls.clear();
  auto guest = config.UpdateLogInOut("guest");
  ASSERT_FALSE(guest);
  EXPECT_TRUE(guest.error().Is(kAccountNotFound));
  EXPECT_EQ(guest.error().Text(), "account not found");
  EXPECT_EQ(window.calls, (std::vector<std::string>{"restore"}));
  EXPECT_EQ(config.Account(), "live");
  EXPECT_FALSE(config.Locked());
  EXPECT_TRUE(config.Live().Maximize) << "the restore of the switch is not recorded";

  // After the failed switch, reports are stored in live again.
  window.watchers.maximize(0);
  EXPECT_FALSE(config.Live().Maximize);
}

}  // namespace
}  // namespace trel::config
