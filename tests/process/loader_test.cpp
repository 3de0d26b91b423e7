// Binding a processing library's function tables.
#include <gtest/gtest.h>

#include "process/dynlib/errors.h"
#include "process/procloader/process.h"
#include "test_support.h"

namespace trel::procloader {
namespace {

// Builds the path to a prebuilt fixture variant; for example, Fixture("full") gives TestBinDir() +
// "/fixtures/full/veldor.haldrin.so".
std::string Fixture(const std::string& variant) {
  return testing::TestBinDir() + "/fixtures/" + variant + "/veldor.haldrin.so";
}

// The third argument of load is the symbol prefix; each bound member corresponds to a prefixed
// name such as haldrin_GetVersion.
TEST(Load, FullLibraryBindsEveryEntry) {
  auto p = load("Haldrin", Fixture("full"), "haldrin_");
  ASSERT_TRUE(p) << p.error().Text();
  Process& process = **p;
  EXPECT_EQ(process.GetName(), "Haldrin");
  EXPECT_EQ(process.GetLibraryPath(), Fixture("full"));
  EXPECT_FALSE(process.Incomplete());
  EXPECT_NE(process.basic.GetPossibleChunkSizeInFrames, nullptr);
  EXPECT_NE(process.parameters.SetInstanceBus, nullptr);
  EXPECT_NE(process.parameters.SetPresetManager, nullptr);
  EXPECT_NE(process.instance.GetProcessChunkFrames, nullptr);
  EXPECT_NE(process.webserver.Webserver_tcp2, nullptr);
  EXPECT_NE(process.converter.AudioConverter_To, nullptr);
  // The call goes through the bound pointer into the fixture, proving that the address resolved to
  // working code.
  EXPECT_STREQ(process.basic.GetVersion(), "fixture 1.0");
}

// Optional groups that are absent leave their pointers null instead of failing the load.
TEST(Load, OptionalGroupsMissingStillLoads) {
  auto p = load("Haldrin", Fixture("no_optional"), "haldrin_");
  ASSERT_TRUE(p) << p.error().Text();
  Process& process = **p;
  EXPECT_EQ(process.basic.GetPossibleChunkSizeInFrames, nullptr);
  EXPECT_EQ(process.parameters.NewBus, nullptr);
  EXPECT_EQ(process.parameters.SetPresetManager, nullptr);
  EXPECT_EQ(process.instance.SaveState, nullptr);
  EXPECT_EQ(process.instance.GetMetadataInfos, nullptr);
  EXPECT_EQ(process.instance.TerminateProcess, nullptr);
  EXPECT_EQ(process.instance.InitProcess3, nullptr);
  EXPECT_EQ(process.webserver.Webserver, nullptr);
  EXPECT_EQ(process.converter.GetAudioConverter, nullptr);
  // Required entries after the optional ones are still there.
  EXPECT_NE(process.client.ProcessJson, nullptr);
  EXPECT_NE(process.convert.AudioMonoToLiveStereo, nullptr);
}

// Without FreeBus, FreeBus and SetInstanceBus stay null while NewBus is still bound.
// SetPresetManager does not share their fate.
TEST(Load, MissingFreeBusKeepsNewBusOnly) {
  auto p = load("Haldrin", Fixture("no_freebus"), "haldrin_");
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_NE((*p)->parameters.NewBus, nullptr);
  EXPECT_EQ((*p)->parameters.FreeBus, nullptr);
  EXPECT_EQ((*p)->parameters.SetInstanceBus, nullptr);
  EXPECT_NE((*p)->parameters.SetPresetManager, nullptr);  // its own sub-group
}

// The symbol lookup failure is nested under "missing function in dynamic library: ". The text
// therefore names the required entry the loader could not find, whether it sits early or last in
// the table.
TEST(Load, MissingRequiredEntryNamesTheFirstOne) {
  struct Case {
    const char* variant;
    const char* entry;
  } cases[] = {{"no_getversion", "haldrin_GetVersion"},
               {"no_last_convert", "haldrin_AudioMonoToLiveStereo"}};
  for (const auto& c : cases) {
    auto p = load("Haldrin", Fixture(c.variant), "haldrin_");
    ASSERT_FALSE(p) << c.variant;
    EXPECT_TRUE(p.error().Is(dynlib::kMissingFunction));
    const std::string& text = p.error().Text();
    EXPECT_TRUE(text.starts_with("missing function in dynamic library: symbol not found: "))
        << text;
    EXPECT_NE(text.find(c.entry), std::string::npos) << text;
  }
}

// GetLibraryName keeps only the last path element plus ".so", while GetLibraryFile keeps the
// directory. The dot in "v2.dir" is not taken for the start of an extension.
TEST(Config, LibraryNameComesFromTheLastPathElement) {
  Config plain{
      .Name = "Haldrin", .Library = "veldor.haldrin", .Prefix = "haldrin_", .Shortname = ""};
  EXPECT_EQ(plain.GetLibraryName(), "veldor.haldrin.so");
  EXPECT_EQ(plain.GetLibraryFile(), "veldor.haldrin.so");
  Config in_dir{
      .Name = "Haldrin", .Library = "/opt/v2.dir/veldor.haldrin", .Prefix = "", .Shortname = ""};
  EXPECT_EQ(in_dir.GetLibraryName(), "veldor.haldrin.so");
  EXPECT_EQ(in_dir.GetLibraryFile(), "/opt/v2.dir/veldor.haldrin.so");
}

}  // namespace
}  // namespace trel::procloader
