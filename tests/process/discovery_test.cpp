// Discovery of processing and plugin libraries with zero, one and several
// present, the log lines it writes, and the names the information page shows.
#include "process/plugins/discovery.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>

#include "engine_fixture.h"
#include "log/log.h"
#include "log/logger.h"
#include "process/dynlib/errors.h"
#include "process/plugins/known_libraries.h"

namespace trel::plugins {
namespace {

using testing::TempDir;
using testing::TestBinDir;

// Collects every log record's severity and text so tests can check what discovery wrote; the mutex
// keeps Write and the two lookups from touching lines_ at the same time.
class Capture : public log::Writer {
 public:
  void Write(const log::Record& record) override {
    std::lock_guard lock(mutex_);
    // The text is copied into an owned string, so a later lookup never depends on the record's
    // storage after Write returns.
    lines_.emplace_back(record.severity, std::string(record.text));
  }
  // The severity of the first line that starts with `prefix`, or -1.
  int Find(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    // Lines are kept in arrival order and never cleared, and one capture serves every test in the
    // binary, so a match may come from an earlier test.
    for (const auto& [severity, text] : lines_)
      if (text.starts_with(prefix)) return severity;
    return -1;
  }
  // Works like Find, but returns the whole first matching line, or an empty string when none
  // matches.
  std::string Text(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    for (const auto& [severity, text] : lines_)
      if (text.starts_with(prefix)) return text;
    return "";
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<int, std::string>> lines_;
};

Capture& Lines() {
  // Built once for the whole binary: the first call sets the threshold to kVerb5 and attaches the
  // writer, and the static keeps only a raw pointer while the shared one goes to AddWriter.
  static auto* capture = [] {
    log::Init(log::kVerb5);
    auto writer = std::make_shared<Capture>();
    log::MainLogger()->AddWriter(writer);
    return writer.get();
  }();
  return *capture;
}

// Runs the test inside a fresh working folder, where discovery finds what
// the test copies there.
class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Called first so logging is set up and captured before any discovery runs.
    Lines();
    char buffer[4096];
    // The current folder is saved so TearDown can go back to it.
    old_cwd_ = getcwd(buffer, sizeof buffer);
    // A fatal failure in SetUp keeps the test body from running in the wrong folder.
    ASSERT_EQ(chdir(dir_.Path().c_str()), 0);
  }
  // Runs before dir_ is destroyed, so the temporary folder is no longer the working folder when it
  // goes away.
  void TearDown() override { ASSERT_EQ(chdir(old_cwd_.c_str()), 0); }
  void Place(const std::string& fixture_file, const std::string& name) {
    // Adds the extension: Place(Engine(), "veldor.haldrin") leaves veldor.haldrin.so in the
    // temporary folder.
    testing::CopyFile(fixture_file, dir_ / (name + ".so"));
  }
  static std::string Engine() { return testing::FixturePath("full"); }
  static std::string PluginFixture(const std::string& variant) {
    // For "second" this gives TestBinDir()/fixtures/plugin_second/veldor.fixture.so; each plugin
    // variant has its own folder holding the same file name.
    return TestBinDir() + "/fixtures/plugin_" + variant + "/veldor.fixture.so";
  }

  TempDir dir_;
  std::string old_cwd_;
};

std::vector<procloader::Config> TwoProcesses() {
  // Three records, all with the haldrin_ prefix; the test that uses them places copies of the
  // engine fixture for the first two only, so Missing fails.
  return {{.Name = "Haldrin", .Library = "veldor.haldrin", .Prefix = "haldrin_", .Shortname = ""},
          {.Name = "aurora", .Library = "veldor.aurora", .Prefix = "haldrin_", .Shortname = ""},
          {.Name = "Missing", .Library = "veldor.missing", .Prefix = "haldrin_", .Shortname = ""}};
}

TEST_F(DiscoveryTest, NoProcessPresentIsAnErrorAndIsRetried) {
  // Nothing is placed, so the request fails with kNoKnownProcess; the Vocalis line checks that a
  // process that cannot load is logged at kVerb.
  Discovery discovery(KnownProcesses(), {});
  auto list = discovery.GetProcessList();
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().Is(kNoKnownProcess));
  EXPECT_EQ(list.error().Text(), "no known process can be loaded");
  EXPECT_EQ(Lines().Find("Can not load process Vocalis: dynamic library not found"), log::kVerb);

  Place(Engine(), "veldor.haldrin");  // appears later: the next request finds it
  // This second call succeeds, so the earlier failure was not kept as the answer.
  list = discovery.GetProcessList();
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(list->size(), 1u);
}

TEST_F(DiscoveryTest, OnlyThisProductPresent) {
  Place(Engine(), "veldor.haldrin");
  Discovery discovery(KnownProcesses(), {});
  auto list = discovery.GetProcessList();
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(Lines().Find("Loaded process Haldrin"), log::kVerb);
  // The shown entry is the upper-cased process name with the library's version text beside it.
  EXPECT_EQ(ShowProcesses(*list), (std::vector<ShownLibrary>{{"HALDRIN", "fixture 1.0"}}));
  // The library got the threshold and a logger into the host's log.
  EXPECT_EQ((*list)[0]->GetLogSeverity(), log::kVerb5);
  (*list)[0]->SetLogSeverity(log::kVerb2);
  // The fixture's own log line arrives in Capture at kInfo, so the logger handed to the library
  // writes into the host's log.
  EXPECT_EQ(Lines().Find("fixture: log severity 6"), log::kInfo);
  // Loaded once: a later request does not load again.
  auto again = discovery.GetProcessList();
  ASSERT_TRUE(again);
  // Same shared pointer, so the library object was reused rather than loaded again.
  EXPECT_EQ((*again)[0], (*list)[0]);
}

TEST_F(DiscoveryTest, SeveralProcessesShownUpperCasedAndSorted) {
  Place(Engine(), "veldor.haldrin");
  Place(Engine(), "veldor.aurora");
  Discovery discovery(TwoProcesses(), {});
  auto list = discovery.GetProcessList();
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(list->size(), 2u);
  // AURORA comes first even though Haldrin is first in the records: names are upper-cased and then
  // sorted.
  EXPECT_EQ(ShowProcesses(*list),
            (std::vector<ShownLibrary>{{"AURORA", "fixture 1.0"}, {"HALDRIN", "fixture 1.0"}}));
  // The prefix ends at ": ", so any reason for the failure matches.
  EXPECT_EQ(Lines().Find("Can not load process Missing: "), log::kVerb);
}

TEST_F(DiscoveryTest, NoPluginPresent) {
  Discovery discovery({}, KnownPlugins());
  auto list = discovery.GetPluginList();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Text(), "no known plugin can be loaded");
  // Plugin failures are logged at kVerb5, while process failures above use kVerb.
  EXPECT_EQ(Lines().Find("Can not load plugin Gate: "), log::kVerb5);
}

TEST_F(DiscoveryTest, OnePluginFromTheBuiltInList) {
  testing::CopyFile(testing::BinDir() + "/veldor.loudness.so", dir_ / "veldor.loudness.so");
  Discovery discovery({}, KnownPlugins());
  auto list = discovery.GetPluginList();
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(Lines().Find("Loaded plugin Loudness"), log::kVerb3);
  // The page shows "Loudness Meter", while TheRealLoudnessPlugin expects GetName to give "VELDOR
  // Loudness Meter".
  EXPECT_EQ(ShowPlugins(*list), (std::vector<ShownLibrary>{{"Loudness Meter", "1.0.0"}}));
}

TEST_F(DiscoveryTest, SeveralPluginsWithEdgeCases) {
  Place(PluginFixture("full"), "veldor.full");
  Place(PluginFixture("second"), "veldor.second");
  Place(PluginFixture("only_required"), "veldor.required");
  Place(PluginFixture("no_getname"), "veldor.noname");
  // Four libraries are placed and three are expected to load: the no_getname variant lacks
  // VELDOR_Plugin_GetName and is skipped, while only_required still loads.
  std::vector<PluginConfig> records = {{"Full", "veldor.full", ""},
                                       {"Second", "veldor.second", ""},
                                       {"Required", "veldor.required", ""},
                                       {"NoName", "veldor.noname", ""}};
  Discovery discovery({}, records);
  auto list = discovery.GetPluginList();
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(list->size(), 3u);
  EXPECT_EQ(Lines().Find("Can not load plugin NoName: missing function in dynamic library: "
                         "symbol not found: "),
            log::kVerb5);
  // The symbol name comes after the matched prefix, so the full line is fetched to look for it.
  EXPECT_NE(Lines().Text("Can not load plugin NoName").find("VELDOR_Plugin_GetName"),
            std::string::npos);
  // Alpha is expected first, and the two Fixture Plugin entries are both kept although their names
  // are the same.
  EXPECT_EQ(ShowPlugins(*list),
            (std::vector<ShownLibrary>{
                {"Alpha", "0.9.1"}, {"Fixture Plugin", "0.9.1"}, {"Fixture Plugin", "0.9.1"}}));
}

TEST(Plugin, TheRealLoudnessPlugin) {
  // Loads straight from the build folder with no working-folder change; the path is given without
  // .so.
  auto plugin = LoadPlugin({"Loudness", testing::BinDir() + "/veldor.loudness", "loudness"});
  ASSERT_TRUE(plugin) << plugin.error().Text();
  EXPECT_EQ((*plugin)->GetName(), "VELDOR Loudness Meter");
  EXPECT_EQ((*plugin)->GetVersion(), "1.0.0");
  EXPECT_EQ(*(*plugin)->GetChannelCount(), 2u);
  EXPECT_EQ(*(*plugin)->GetAudioInputCount(), 1u);
  EXPECT_EQ(*(*plugin)->GetAudioOutputCount(), 0u);
  EXPECT_EQ(*(*plugin)->GetSampleRate(), 48000u);
  EXPECT_TRUE((*plugin)->GetFlags());
  EXPECT_TRUE((*plugin)->GetInsertPosition());
}

TEST(Plugin, OnlyTheRequiredPairLoadsAndGettersReportMissing) {
  std::string folder = TestBinDir() + "/fixtures/plugin_only_required";
  auto plugin = LoadPlugin({"Required", folder + "/veldor.fixture", ""});
  ASSERT_TRUE(plugin) << plugin.error().Text();
  EXPECT_EQ((*plugin)->GetVersion(), "0.9.1");
  // Each optional getter fails with the same missing-function text rather than giving a default
  // value.
  for (auto result : {(*plugin)->GetFlags(), (*plugin)->GetChannelCount(),
                      (*plugin)->GetAudioInputCount(), (*plugin)->GetAudioOutputCount(),
                      (*plugin)->GetSampleRate(), (*plugin)->GetInsertPosition()}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(), "missing function in dynamic library");
  }
}

TEST(Plugin, FullFixtureGetters) {
  // Each getter returns a different value in this fixture, so two getters bound to the same export
  // would be caught.
  std::string folder = TestBinDir() + "/fixtures/plugin_full";
  auto plugin = LoadPlugin({"Full", folder + "/veldor.fixture", ""});
  ASSERT_TRUE(plugin) << plugin.error().Text();
  EXPECT_EQ(*(*plugin)->GetFlags(), 5u);
  EXPECT_EQ(*(*plugin)->GetChannelCount(), 1u);
  EXPECT_EQ(*(*plugin)->GetAudioInputCount(), 2u);
  EXPECT_EQ(*(*plugin)->GetAudioOutputCount(), 3u);
  EXPECT_EQ(*(*plugin)->GetSampleRate(), 44100u);
  EXPECT_EQ(*(*plugin)->GetInsertPosition(), 4u);
}

TEST(Plugin, LibraryNameComesFromTheLastPathElement) {
  // The dot in v.dir does not matter: only the last path element gets ".so" for the name, while
  // the file path keeps the folder.
  PluginConfig record{"X", "/opt/v.dir/veldor.gate", ""};
  EXPECT_EQ(record.GetLibraryName(), "veldor.gate.so");
  EXPECT_EQ(record.GetLibraryFile(), "/opt/v.dir/veldor.gate.so");
}

}  // namespace
}  // namespace trel::plugins
