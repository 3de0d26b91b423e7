// The product record: names, the instance panel's tables, the variables
// template, the start-at-login entry and the device lifecycle.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/product/process_haldrin.h"
#include "devices/main_process.h"
#include "process/procloader/process.h"
#include "test_support.h"

namespace trel::app {
namespace {

namespace fs = std::filesystem;

// The engine library is loaded once, on the first call, into a function-local static, and every
// test shares that one Process.
std::shared_ptr<procloader::Process> Engine() {
  static auto process = [] {
    auto loaded = procloader::load("Haldrin", testing::BinDir() + "/veldor.haldrin.so", "haldrin_");
    EXPECT_TRUE(loaded) << loaded.error().Text();
    return *loaded;
  }();
  return process;
}

// The product name comes from MainProcess, the short, long and window names from Process_Haldrin.
TEST(Product, Names) {
  devices::MainProcess main(Engine());
  Process_Haldrin product(main);
  EXPECT_EQ(main.GetProductName(), "HALDRIN TREL");
  EXPECT_EQ(product.GetShortName(), "HALDRIN");
  EXPECT_EQ(product.GetTitle(), "VELDOR HALDRIN (Asio Mode)");
  EXPECT_EQ(product.GetName(), "VELDOR HALDRIN (Asio Mode)");
  EXPECT_EQ(product.GetLongName(), "VELDOR HALDRIN Quennet (Asio Mode)");
  EXPECT_EQ(product.GetVersion(), "2.0.0");
  EXPECT_EQ(product.GetHTTPport(), 52001u);
  EXPECT_EQ(product.GetWebHTTPport(), 52000u);
}

TEST(Product, PanelTables) {
  devices::MainProcess main(Engine());
  Process_Haldrin product(main);
  // The dump is compared as text, so the order of records and of keys in each record is part of
  // what is checked.
  devices::Json top = product.GetTop();
  EXPECT_EQ(top.dump(),
            R"([{"ID":"mute","Title":"Mute","Type":"boolean","Invert":false,)"
            R"("Variable":"settings.general.mute","VariableShow":""},)"
            R"({"ID":"operate","Title":"By-Pass","Type":"boolean","Invert":true,)"
            R"("Variable":"settings.general.operate","VariableShow":""},)"
            R"({"ID":"domnateit","Title":"Dominate-it","Type":"dominate","Invert":false,)"
            R"("Variable":"vu.in.dominate","VariableShow":"vu.in.dominate_bus"}])");
  auto vu = product.GetVu();
  ASSERT_EQ(vu.size(), 6u);
  std::vector<std::string> titles;
  titles.reserve(vu.size());
  for (const auto& v : vu) titles.push_back(v.Title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Input", "De-Esser", "3B Noise Gate", "3B Process",
                                              "Limiter", "Output"}));
  // The whole record of the third meter is compared as text, field order included; the spot checks
  // below cover fields of other meters that this dump does not show.
  EXPECT_EQ(
      devices::Json(vu[2]).dump(),
      R"({"Type":"att","Variable":"vu.bandgate.gain.pk","VariablePeak":"vu.bandgate.gain.hold",)"
      R"("VariableVu":"","VariableGate":"vu.bandgate.gated","VariableShow":"",)"
      R"("InValueWarnth":0,"BypassVar":"vu.bandgate.vu_on","Min":-60.0,"Max":0.0,)"
      R"("Precision":1.0,"StepMinor":10.0,"StepMajor":20.0,"Dims":"L|M|H",)"
      R"("Title":"3B Noise Gate"})");
  EXPECT_EQ(vu[0].InValueWarnth, -12);
  EXPECT_EQ(vu[3].StepMinor, 2.5f);
  EXPECT_EQ(vu[4].Dims, "");
  EXPECT_EQ(vu[5].VariableVu, "vu.out.vu.vu");
  auto buttons = product.GetButton();
  ASSERT_EQ(buttons.size(), 2u);
  EXPECT_EQ(buttons[1].LabelOff, "BYPASS");
  EXPECT_TRUE(buttons[1].Invert);
  // Both buttons are marked as displayed, mute and operate alike.
  EXPECT_EQ(product.GetButtonsDisplay(),
            (std::vector<devices::ButtonsDisplay>{{"mute", true}, {"operate", true}}));
}

// The prefix pins the text form: four-space indents and null leaves. The key list is deliberately
// not alphabetical, so the test also requires the parsed Json to keep the order the template
// wrote.
TEST(Product, VariablesTemplate) {
  devices::MainProcess main(Engine());
  Process_Haldrin product(main);
  const std::string vars = product.GetJSONVars();
  EXPECT_TRUE(
      vars.starts_with("{\n    \"processorname\": null,\n    \"settings\": {\n        "
                       "\"general\": {\n            \"mute\": null,\n"))
      << vars;
  auto j = devices::Json::parse(vars);
  std::vector<std::string> top;
  top.reserve(j.size());
  for (auto it = j.begin(); it != j.end(); ++it) top.push_back(it.key());
  EXPECT_EQ(top, (std::vector<std::string>{"processorname", "settings", "presetlist", "presetinfo",
                                           "status", "vu"}));
  EXPECT_TRUE(j["vu"]["bandprocess"]["gain"]["hold"].is_null());
  // Six groups under "vu", as many as the meter records.
  EXPECT_EQ(j["vu"].size(), 6u);
}

// Each run of characters other than ASCII letters, digits and underscore, across the title and
// device together, comes out as a single underscore: "a.b" with "x_y (z)" gives "a_b_x_y_z_".
TEST(Product, AutorunName) {
  EXPECT_EQ(getAutorunName("VELDOR HALDRIN (Asio Mode)", "Card 1/2"),
            "VELDOR_HALDRIN_Asio_Mode_Card_1_2");
  EXPECT_EQ(getAutorunName("VELDOR HALDRIN (Asio Mode)", "TREL Virtual"),
            "VELDOR_HALDRIN_Asio_Mode_TREL_Virtual");
  EXPECT_EQ(getAutorunName("a.b", "x_y (z)"), "a_b_x_y_z_");
  // Only the character set is checked here, for spaces, dots, brackets and a non-ASCII letter.
  for (const char* device : {"a b", "x.y", "(p)", "..", "é"}) {
    std::string name = getAutorunName("T", device);
    EXPECT_EQ(
        name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_"),
        std::string::npos)
        << device;
  }
}

// The configuration folder is pointed at a temporary one, so the autostart entry is written under
// its "autostart" folder and nothing touches the user's own.
TEST(Product, StartAtLoginOfTheCurrentDevice) {
  testing::TempDir config;
  // The program's own threads are not running yet.
  ::setenv("XDG_CONFIG_HOME", config.Path().c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  devices::MainProcess main(Engine());
  Process_Haldrin product(main, config::Autorun("/usr/bin/haldrin-trel"));
  product.InitDevice("Card 1/2", 3, registry::Key());
  EXPECT_EQ(product.DeviceName(), "Card 1/2");
  EXPECT_EQ(product.UsedInstances(), 3);
  const std::string entry = config.Path() + "/autostart/VELDOR_HALDRIN_Asio_Mode_Card_1_2.desktop";
  EXPECT_FALSE(product.HasAutoRun());
  // Deleting an entry that does not exist still reports success.
  ASSERT_TRUE(product.DeleteAutorun());  // none: success
  ASSERT_TRUE(product.CreateAutorun());
  EXPECT_TRUE(product.HasAutoRun());
  // Each word of the Exec line is quoted, so a device name with a space and a slash stays one
  // argument after -m and -e.
  EXPECT_NE(
      testing::ReadFile(entry).find("Exec=\"/usr/bin/haldrin-trel\" \"-m\" \"-e\" \"Card 1/2\"\n"),
      std::string::npos);
  ASSERT_TRUE(product.DeleteAutorun());
  EXPECT_FALSE(fs::exists(entry));
}

TEST(Product, DeviceLifecycleAndCommands) {
  testing::TempDir config;
  // InitDevice makes the sessions folder of the configuration folder.
  ::setenv("XDG_CONFIG_HOME", config.Path().c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
  devices::MainProcess main(Engine());
  Process_Haldrin product(main);
  EXPECT_FALSE(product.isDeviceLoaded());
  // InitDevice also creates the Sessions folder under the vendor and product folders.
  product.InitDevice("X", 1, registry::Key());
  EXPECT_TRUE(fs::is_directory(config.Path() + "/VELDOR/HALDRIN TREL/Sessions"));
  product.Start();
  EXPECT_TRUE(product.isDeviceLoaded());
  // A new InitDevice leaves the product unloaded until the next Start.
  product.InitDevice("Y", 2, registry::Key());
  EXPECT_FALSE(product.isDeviceLoaded());
  product.Start();
  product.Stop();
  EXPECT_FALSE(product.isDeviceLoaded());
  auto connection = product.CreateProcessConnection();
  // The product does not handle "ReloadDevice": it answers not handled, with neither an error nor
  // a value.
  auto r = product.AnalyzeJSON(*connection, "ReloadDevice", "{}");
  EXPECT_FALSE(r.handled);
  EXPECT_FALSE(r.error);
  EXPECT_FALSE(r.value);
}

}  // namespace
}  // namespace trel::app
