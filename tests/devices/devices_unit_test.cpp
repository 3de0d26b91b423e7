// The device layer's rules on their own: the chunk choice, default group
// names, the naming file's text and its reading, and the device parameters
// in a private registry.
#include <gtest/gtest.h>

#include "devices/chunk_choice.h"
#include "devices/device_parameters.h"
#include "devices/io_naming.h"
#include "devices/json_members.h"
#include "platform/registry/registry.h"
#include "platform/registry/temp_registry.h"

namespace trel::devices {
namespace {

TEST(ChunkChoice, Table) {
  // The sizes run smallest first. For 384 the smaller dividers are 64 (384/64 = 6) and 128
  // (384/128 = 3), and 256 is passed over because 384/256 leaves a remainder, so 128 is kept.
  const std::vector<uint32_t> sizes = {64, 128, 256, 512};
  struct Case {
    int buffer;
    uint32_t chunk;
  } cases[] = {
      {256, 256},  // equal
      {384, 128},  // the largest smaller divider (64 divides too)
      {32, 64},    // the first larger multiple
      {100, 999},  // none fits: the default
      {512, 512}, {1024, 512}, {96, 999}, {16, 64},
  };
  for (const Case& c : cases) {
    // The third argument comes back when no size divides the buffer and none is a multiple of it.
    // 100 and 96 have neither among 64 to 512, while 16 takes 64, the first size that 16 divides.
    // The buffer is printed so a failure names its case.
    EXPECT_EQ(ChooseChunkFrames(c.buffer, sizes, 999), c.chunk) << c.buffer;
  }
}

TEST(ChannelNames, Join) {
  struct Case {
    std::vector<std::string> names;
    const char* joined;
  } cases[] = {
      {{}, ""},
      {{"ADAT 3"}, "ADAT 3"},
      {{"Analog 1", "Analog 2"}, "Analog 1/2"},
      {{"Mic In L", "Mic In R"}, "Mic In L/R"},
      {{"Left", "Right"}, "Left/Right"},
      {{"Left", "Left 2"}, "Left/Left 2"},  // one word: no common prefix
      {{"In 1", "In 2", "In 3"}, "In 1/2/3"},
      {{"A B C", "A B D", "A X"}, "A B C/B D/X"},
  };
  // Words that every name starts with are written once, in the first name, and dropped from the
  // rest. In the last case only "A" is shared, so "A B D" becomes "B D" and "A X" becomes "X".
  for (const Case& c : cases) EXPECT_EQ(channel_names_join(c.names), c.joined);
}

TEST(ChannelNames, DefaultGroupsStopAtTheNames) {
  std::vector<std::string> names = {"In 1", "In 2", "In 3", "In 4", "In 5"};
  // Five channels in groups of two give two full groups, and the fifth channel, with no partner,
  // gets none. driverIndex holds zero-based channels, so the second group is channels 2 and 3.
  auto groups = DefaultGroups(names, 5, 2);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[1].Name, "In 3/4");
  EXPECT_EQ(groups[1].driverIndex, (std::vector<int>{2, 3}));
  // Fewer names than channels (unnamed channels are left out by the driver).
  groups = DefaultGroups({"A", "B", "C"}, 4, 2);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[1].List, (std::vector<std::string>{"C"}));
}

TEST(NamingFile, TextIsIndentedAndEscaped) {
  driverIONaming naming;
  naming.Inputs = {{"In <1>/2", {"In <1>", "In 2"}, {0, 1}}};
  naming.Outputs = {{"R&B", {"Out 1"}, {0}}};
  EXPECT_EQ(EncodeNamingFile(naming),
            "{\n"
            "  \"Warning\": \"Only the Name fields are customizable, any other changes will "
            "prevent it from working!\",\n"
            "  \"Inputs\": [\n"
            "    {\n"
            "      \"Name\": \"In \\u003c1\\u003e/2\",\n"
            "      \"List\": [\n"
            "        \"In \\u003c1\\u003e\",\n"
            "        \"In 2\"\n"
            "      ]\n"
            "    }\n"
            "  ],\n"
            "  \"Outputs\": [\n"
            "    {\n"
            "      \"Name\": \"R\\u0026B\",\n"
            "      \"List\": [\n"
            "        \"Out 1\"\n"
            "      ]\n"
            "    }\n"
            "  ]\n"
            "}");
  auto back = DecodeNamingFile(EncodeNamingFile(naming), 2, 2);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Inputs[0].Name, "In <1>/2");
  EXPECT_EQ(back->Outputs[0].List, (std::vector<std::string>{"Out 1"}));
}

TEST(NamingFile, Reading) {
  struct Case {
    const char* text;
    bool ok;
    size_t inputs;
  } cases[] = {
      {R"({"inputs":[{"name":"A","list":["x","y"]}],"OUTPUTS":null})", true, 1},
      {R"({"Warning":"edited","Inputs":[],"Outputs":[]})", true, 0},
      {R"({"Inputs":[{"Name":"A","List":["x","y","z"]}]})", false, 0},  // wider than 2
      {R"({"Outputs":[{"Name":"A","List":["x","y","z"]}]})", false, 0},
      {R"({"Inputs":[{"Name":5}]})", false, 0},
      {R"({"Inputs":{"Name":"A"}})", false, 0},
      {R"({"Inputs":[{"Name":"A","List":[1]}]})", false, 0},
      {"[1,2]", false, 0},
      {"{", false, 0},
  };
  for (const Case& c : cases) {
    // Member names match without regard to case, a null Outputs reads as no outputs, and a Warning
    // with any text is accepted. A group longer than the width, a member of the wrong type, a
    // non-object root and broken JSON are all refused, each with kNamingUnreadable.
    auto naming = DecodeNamingFile(c.text, 2, 2);
    EXPECT_EQ(naming.has_value(), c.ok) << c.text;
    if (naming) {
      EXPECT_EQ(naming->Inputs.size(), c.inputs) << c.text;
    } else {
      EXPECT_TRUE(naming.error().Is(kNamingUnreadable)) << c.text;
    }
  }
}

TEST(NamingFile, DriverIndexesByName) {
  std::vector<ioNaming> groups = {{"g", {"B", "Z", "A"}, {}}};
  // Each listed name resolves to the first driver channel with that name, or -1 when none has it.
  // "B" is at 1 and 2 and resolves to 1, "Z" is absent, and "A" is at 0.
  ResolveDriverIndexes(groups, {"A", "B", "B"});
  EXPECT_EQ(groups[0].driverIndex, (std::vector<int>{1, -1, 0}));
}

TEST(NamingFile, FileNames) {
  EXPECT_EQ(SafeFileName("HALDRIN TREL"), "HALDRIN TREL");
  EXPECT_EQ(SafeFileName("a<b>c:d\"e/f\\g|h?i*j\x01k"), "a_b_c_d_e_f_g_h_i_j_k");
  EXPECT_EQ(NamingBaseName("studio.json"), "studio");
  EXPECT_EQ(NamingBaseName("a.b.json"), "a.b");
  EXPECT_EQ(NamingBaseName("noext"), "noext");
  // The dot here is in a folder name, not the last path part, so nothing is cut; "a.b.json" loses
  // only its last extension.
  EXPECT_EQ(NamingBaseName("dir.x/file"), "dir.x/file");
}

TEST(JsonMembers, CaseAndTypes) {
  Json j = Json::parse(R"({"idx":3,"IDX":4,"Cmd":"x","n":1.5,"s":2})");
  int idx = 0;
  EXPECT_TRUE(ReadInt(j, "Idx", idx));
  EXPECT_EQ(idx, 3);  // the first case-insensitive match
  EXPECT_TRUE(ReadInt(j, "IDX", idx));
  EXPECT_EQ(idx, 4);  // an exact match wins
  std::string text;
  EXPECT_TRUE(ReadText(j, "cmd", text));
  EXPECT_EQ(text, "x");
  // A member of the wrong type makes the read fail: 1.5 is not an integer and 2 is not text.
  EXPECT_FALSE(ReadInt(j, "n", idx));
  EXPECT_FALSE(ReadText(j, "s", text));
  // An absent member is not an error: the read succeeds and leaves the variable at its previous
  // value, 4.
  EXPECT_TRUE(ReadInt(j, "absent", idx));
  EXPECT_EQ(idx, 4);
}

// A product with the two buttons and a start-at-login flag of its own.
class StubInfo : public ProcessInfo {
 public:
  std::string GetShortName() const override { return "HALDRIN"; }
  std::string GetTitle() const override { return "t"; }
  std::string GetName() const override { return "t"; }
  std::string GetLongName() const override { return "t"; }
  std::string GetVersion() const override { return "2.0.0"; }
  uint32_t GetHTTPport() const override { return 52001; }
  uint32_t GetWebHTTPport() const override { return 52000; }
  std::vector<Top> GetTop() const override { return {}; }
  std::vector<Vu> GetVu() const override { return {}; }
  std::vector<Button> GetButton() const override { return {}; }
  std::vector<ButtonsDisplay> GetButtonsDisplay() const override {
    return {{"mute", true}, {"operate", true}};
  }
  std::string GetJSONVars() const override { return "{}"; }
  bool HasAutoRun() const override { return autorun; }
  Status CreateAutorun() const override {
    ++creates;
    return Ok();
  }
  Status DeleteAutorun() const override {
    ++deletes;
    return Ok();
  }
  // HasAutoRun reports this flag, and Load takes AutoRun from it, since StoreAll writes no AutoRun
  // value to the registry.
  bool autorun = false;
  mutable int creates = 0, deletes = 0;
};

class DeviceParametersTest : public ::testing::Test {
 protected:
  // Each call creates or opens the same key in the current user hive. A failure is reported with
  // EXPECT because a function that returns a value cannot use ASSERT.
  registry::Key Key() {
    auto key = registry::Key::Create(registry::Hive::kCurrentUser, "SOFTWARE\\T\\dev",
                                     registry::kReadWrite);
    EXPECT_TRUE(key);
    return *key;
  }
  void StoreAll(const registry::Key& key) {
    ASSERT_TRUE(key.SetDword("Displaymute", 0));
    ASSERT_TRUE(key.SetDword("Displayoperate", 1));
    ASSERT_TRUE(key.SetDword("WebHTTPPort", 8080));
    ASSERT_TRUE(key.SetString("WebHTTPInterface", "127.0.0.1"));
    ASSERT_TRUE(key.SetDword("AllowPresetChange", 1));
    ASSERT_TRUE(key.SetDword("WebHTTPEnable", 1));
  }
  testing::TempRegistry registry_;
  StubInfo info_;
};

TEST_F(DeviceParametersTest, LoadsEveryValue) {
  auto key = Key();
  StoreAll(key);
  info_.autorun = true;
  DeviceParameters p = DefaultDeviceParameters(info_);
  ASSERT_TRUE(p.Load(key, info_));
  // Displaymute was stored as 0, so mute is hidden, while operate, stored as 1, stays shown; the
  // order follows the stub's button list.
  EXPECT_EQ(p.DisplayButtons, (std::vector<ButtonsDisplay>{{"mute", false}, {"operate", true}}));
  EXPECT_EQ(p.WebHTTPPort, 8080u);
  EXPECT_EQ(p.WebHTTPInterface, "127.0.0.1");
  EXPECT_TRUE(p.AllowPresetChange);
  EXPECT_TRUE(p.WebHTTPEnable);
  EXPECT_TRUE(p.AutoRun);
}

TEST_F(DeviceParametersTest, SwitchValues) {
  struct Case {
    uint32_t enable, allow;
    bool enabled, allowed;
  } cases[] = {{2, 2, false, true}, {1, 0, true, false}, {0, 7, false, true}};
  for (const Case& c : cases) {
    auto key = Key();
    StoreAll(key);
    ASSERT_TRUE(key.SetDword("WebHTTPEnable", c.enable));
    ASSERT_TRUE(key.SetDword("AllowPresetChange", c.allow));
    DeviceParameters p = DefaultDeviceParameters(info_);
    ASSERT_TRUE(p.Load(key, info_));
    EXPECT_EQ(p.WebHTTPEnable, c.enabled) << c.enable;
    EXPECT_EQ(p.AllowPresetChange, c.allowed) << c.allow;
  }
}

TEST_F(DeviceParametersTest, MissingValueFailsAtThatValue) {
  auto key = Key();
  StoreAll(key);
  ASSERT_TRUE(key.DeleteValue("Displaymute"));
  DeviceParameters p = DefaultDeviceParameters(info_);
  // Load stops at the value it cannot read and passes on the registry's kNotFound error.
  auto status = p.Load(key, info_);
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(registry::kNotFound));
}

TEST_F(DeviceParametersTest, SaveWritesEveryValueAndTheStartAtLogin) {
  auto key = Key();
  DeviceParameters p = DefaultDeviceParameters(info_);
  p.DisplayButtons[1].Display = false;
  p.WebHTTPPort = 9000;
  p.WebHTTPInterface = "::1";
  p.WebHTTPEnable = true;
  p.AutoRun = true;
  ASSERT_TRUE(p.Save(key, info_));
  // The defaults show every button, so mute is written as 1 and operate, turned off above, as 0.
  // AllowPresetChange keeps its default and is written as 0.
  EXPECT_EQ(*key.GetInteger("Displaymute"), 1u);
  EXPECT_EQ(*key.GetInteger("Displayoperate"), 0u);
  EXPECT_EQ(*key.GetInteger("WebHTTPPort"), 9000u);
  EXPECT_EQ(*key.GetString("WebHTTPInterface"), "::1");
  EXPECT_EQ(*key.GetInteger("WebHTTPEnable"), 1u);
  EXPECT_EQ(*key.GetInteger("AllowPresetChange"), 0u);
  // With AutoRun true, Save calls CreateAutorun once; setting it false below makes the next Save
  // call DeleteAutorun instead.
  EXPECT_EQ(info_.creates, 1);
  p.AutoRun = false;
  ASSERT_TRUE(p.Save(key, info_));
  EXPECT_EQ(info_.deletes, 1);

  auto read_only =
      registry::Key::Open(registry::Hive::kCurrentUser, "SOFTWARE\\T\\dev", registry::kRead);
  ASSERT_TRUE(read_only);
  auto failed = p.Save(*read_only, info_);
  ASSERT_FALSE(failed);
  // On a key opened for reading only, Save fails at its first write, and the message names that
  // value.
  EXPECT_EQ(failed.error().Text(), "Failed to save parameters Displaymute");
}

TEST_F(DeviceParametersTest, JsonForm) {
  DeviceParameters p = DefaultDeviceParameters(info_);
  // The default port is the stub's GetWebHTTPport, 52000, the interface is empty and the switches
  // are off; the members come out in this fixed order.
  EXPECT_EQ(Json(p).dump(),
            R"({"DisplayButtons":[{"ID":"mute","Display":true},{"ID":"operate","Display":true}],)"
            R"("WebHTTPPort":52000,"WebHTTPInterface":"","WebHTTPEnable":false,)"
            R"("AllowPresetChange":false,"AutoRun":false})");
  DeviceParameters q;
  ASSERT_TRUE(DecodeDeviceParameters(
      Json::parse(R"({"displaybuttons":[{"id":"mute","display":false}],"webhttpport":1})"), q));
  EXPECT_EQ(q.DisplayButtons, (std::vector<ButtonsDisplay>{{"mute", false}}));
  EXPECT_EQ(q.WebHTTPPort, 1u);
  // A negative port and a number where a boolean is expected are both refused.
  EXPECT_FALSE(DecodeDeviceParameters(Json::parse(R"({"WebHTTPPort":-1})"), q));
  EXPECT_FALSE(DecodeDeviceParameters(Json::parse(R"({"WebHTTPEnable":1})"), q));
}

}  // namespace
}  // namespace trel::devices
