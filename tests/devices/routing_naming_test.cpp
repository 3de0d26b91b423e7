// Routing persistence and live edits, and the naming files, with the device
// loop running (it takes the routing-change announcements).
#include <cmath>
#include <filesystem>

#include "device_rig.h"

namespace trel::devices::testing {
namespace {

using trel::testing::ReadFile;
using trel::testing::WriteFile;
namespace fs = std::filesystem;

// Routing values of the virtual device at its default eight inputs and eight outputs.
const std::string kRouting = DeviceKey(kVirtual) + "\\Routing\\In8Out8";

// The markers keep a missing key or value apart from a stored empty string in failure messages.
std::string Stored(const char* side, int record) {
  auto key =
      registry::Key::Open(registry::Hive::kCurrentUser, kRouting + "\\" + side, registry::kRead);
  if (!key) return "<no key>";
  auto v = key->GetString(InstanceKeyName(record));
  return v ? *v : "<no value>";
}

void Store(const char* side, int record, const std::string& text) {
  ASSERT_TRUE(HKCU(kRouting + "\\" + side).SetString(InstanceKeyName(record), text));
}

// Instances count from 0 while records count from 1, so instance 0 is stored in record 1.
std::vector<int> Outputs(DriverDeviceManager& m, int inst) {
  return m.GetCurrentDevice().Instances[static_cast<size_t>(inst)].OutputsIdx;
}

// Creates the records of the virtual device once, so a test can edit them
// before the loop reads them.
void CreateRecords(DeviceRig& rig) {
  ASSERT_TRUE(rig.Manager().Start(kVirtual));
  ASSERT_TRUE(rig.Manager().Stop());
}

TEST(Routing, StoredOutputsAreReadAndSavedSorted) {
  DeviceRig rig;
  CreateRecords(rig);
  // The x is not a number and 9 is past the four output groups, so reading drops both and leaves 3
  // then 1 in stored order.
  Store("Outputs", 1, "3|x|1|9");
  rig.RunLoop(kVirtual);
  auto& m = rig.Manager();
  EXPECT_EQ(Outputs(m, 0), (std::vector<int>{3, 1}));
  ASSERT_TRUE(m.ReplaceOutputFromInst(0, 3, 3));
  // Replacing 3 with itself still saves, and the saved list is sorted.
  EXPECT_EQ(Stored("Outputs", 1), "1|3");
  EXPECT_TRUE(rig.window.WaitForCount("document.UpdateRouting()", 1));
}

TEST(Routing, OutputEdits) {
  DeviceRig rig;
  rig.RunLoop(kVirtual);
  auto& m = rig.Manager();
  ASSERT_TRUE(m.AddOutputFromInst(0, 2));
  // Record 1 starts out holding group 0, and the added group is appended.
  EXPECT_EQ(Stored("Outputs", 1), "0|2");
  auto again = m.AddOutputFromInst(0, 2);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "Outputs '2' already assigned to instance '0';");
  // The refused duplicate leaves both the stored value and the instance's list unchanged.
  EXPECT_EQ(Stored("Outputs", 1), "0|2");
  EXPECT_EQ(Outputs(m, 0), (std::vector<int>{0, 2}));

  ASSERT_TRUE(m.RemoveOutputFromInst(0, 0));
  EXPECT_EQ(Stored("Outputs", 1), "2");
  ASSERT_TRUE(m.ReplaceOutputFromInst(0, 5, 2));
  // Group 5 is not held, so the replacement only adds 2, even though 2 is already there.
  EXPECT_EQ(Stored("Outputs", 1), "2|2");
  // Removing a group the record does not hold still saves and reapplies:
  // the fourth routing change the window hears of.
  ASSERT_TRUE(m.RemoveOutputFromInst(1, 3));
  EXPECT_EQ(Stored("Outputs", 2), "1");
  // The four are the successful add, removal, replacement and removal; the refused add sent none.
  EXPECT_TRUE(rig.window.WaitForCount("document.UpdateRouting()", 4));
  // Only group 0, removed from instance 0, is now held by no instance.
  EXPECT_EQ(m.GetDriverIOAvailableOutputsIdx(), (std::vector<int>{0}));

  LogCapture log;
  for (int inst : {-1, 4}) {
    EXPECT_EQ(m.RemoveOutputFromInst(inst, 0).error().Text(), "Invalid instance index");
    EXPECT_EQ(m.AddOutputFromInst(inst, 0).error().Text(), "Invalid instance index");
    EXPECT_EQ(m.ReplaceOutputFromInst(inst, 0, 1).error().Text(), "Invalid instance index");
    EXPECT_EQ(m.AddInputFromInst(inst, 0).error().Text(), "Invalid instance index");
    EXPECT_EQ(m.RemoveInputFromInst(inst).error().Text(), "Invalid instance index");
  }
  // Ten calls fail with the same text, yet the log line appears once per bad index: only one of
  // the five methods writes it.
  EXPECT_EQ(log.Count("ERROR inst < 0 || inst >= len(d.device.Instances)"), 2);
}

TEST(Routing, InputEdits) {
  DeviceRig rig;
  rig.RunLoop(kVirtual);
  auto& m = rig.Manager();
  ASSERT_TRUE(m.AddInputFromInst(1, 99));
  // 99 is past the input groups. The call still succeeds, but it stores an empty value and leaves
  // the instance with no input, -1.
  EXPECT_EQ(Stored("Inputs", 2), "");
  EXPECT_EQ(m.GetCurrentDevice().Instances[1].InputIdx, -1);
  ASSERT_TRUE(m.AddInputFromInst(1, 3));
  EXPECT_EQ(Stored("Inputs", 2), "3");
  ASSERT_TRUE(m.RemoveInputFromInst(1));
  EXPECT_EQ(Stored("Inputs", 2), "");
  // Once the loop stops there are no instances, so every edit fails the same way.
  rig.StopLoop();
  for (auto status :
       {m.AddInputFromInst(0, 0), m.RemoveInputFromInst(0), m.AddOutputFromInst(0, 1)}) {
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Text(), "No instance found");
  }
}

TEST(Routing, RecordsBeyondTheRunningInstances) {
  DeviceRig rig;
  CreateRecords(rig);
  // Four records exist, but only two are set to run.
  ASSERT_TRUE(HKCU(DeviceKey(kVirtual)).SetDword("Instances", 2));
  Store("Outputs", 1, "");
  Store("Outputs", 4, "0");  // group 0 held by record 3, which does not run
  LogCapture log;
  rig.RunLoop(kVirtual);
  EXPECT_EQ(rig.main.InstanceCount(), 2u);
  EXPECT_TRUE(log.Has("\tOutput \"Virtual Out 1\" does not use any instances")) << log.Text();
  EXPECT_TRUE(log.Has("\tOutput \"Virtual Out 3\" uses INSTANCE#0002 channel 0 "));
  // Record 4 does not run, yet its group 0 still counts as taken, so only group 3 is offered.
  EXPECT_EQ(rig.Manager().GetDriverIOAvailableOutputsIdx(), (std::vector<int>{3}));
}

TEST(Naming, TwoNamedInputs) {
  DeviceRig rig;
  auto settings = VirtualSettings();
  ASSERT_TRUE(settings.SetDword("Inputs", 2));
  ASSERT_TRUE(settings.SetDword("Outputs", 2));
  ASSERT_TRUE(settings.SetStrings("InputNames", {"In 1", "In 2"}));
  ASSERT_TRUE(rig.Manager().Start(kVirtual));
  EXPECT_EQ(rig.Manager().GetIOInputsName(), std::vector<std::string>{"In 1/2"});
  // With no naming file present, one is written as default.json and becomes the current choice.
  EXPECT_EQ(rig.Manager().GetIONamingList(), std::vector<std::string>{"default.json"});
  EXPECT_EQ(rig.Manager().GetCurrentIONaming(), "default.json");
  const std::string text = ReadFile(rig.NamingFolder(kVirtual, 2, 2) + "/default.json");
  EXPECT_NE(text.find("\"Name\": \"In 1/2\",\n      \"List\": [\n        \"In 1\",\n        "
                      "\"In 2\"\n      ]"),
            std::string::npos)
      << text;
  // The file ends at its closing brace, with no newline.
  EXPECT_NE(text.back(), '\n');
}

TEST(Naming, FiveInputsMakeTwoGroups) {
  DeviceRig rig;
  ASSERT_TRUE(VirtualSettings().SetDword("Inputs", 5));
  ASSERT_TRUE(rig.Manager().Start(kVirtual));
  EXPECT_EQ(rig.Manager().GetIOInputsName(),
            (std::vector<std::string>{"Virtual In 1/2", "Virtual In 3/4"}));
  // Five inputs make two groups with the fifth left out, and those two groups cap the instances at
  // two.
  EXPECT_EQ(rig.Manager().GetMaxInstances(), 2);
}

TEST(Naming, MissingCurrentFileFallsBackToDefault) {
  DeviceRig rig;
  const std::string folder = rig.NamingFolder(kVirtual, 8, 8);
  fs::create_directories(folder);
  WriteFile(folder + "/studio.json", R"({"Inputs":[],"Outputs":[]})");
  ASSERT_TRUE(HKCU(kRouting).SetString("Configuration", "gone.json"));
  LogCapture log;
  ASSERT_TRUE(rig.Manager().Start(kVirtual));
  EXPECT_TRUE(
      log.Has("WARN  File " + folder + "/gone.json does not exist, use default configuration"))
      << log.Text();
  EXPECT_TRUE(fs::exists(folder + "/default.json"));
  EXPECT_EQ(rig.Manager().GetIONamingList(), std::vector<std::string>{"default.json"});
  EXPECT_EQ(rig.Manager().GetCurrentIONaming(), "default.json");
  EXPECT_EQ(rig.Manager().GetIOInputsName().size(), 4u);
}

TEST(Naming, ChosenFileAndItsList) {
  DeviceRig rig;
  CreateRecords(rig);
  const std::string folder = rig.NamingFolder(kVirtual, 8, 8);
  WriteFile(folder + "/studio.json",
            R"({"Inputs":[{"Name":"Mics","List":["Virtual In 3","Virtual In 4"]}],)"
            R"("Outputs":[{"Name":"Mains","List":["Virtual Out 7","Virtual Out 8"]}]})");
  fs::create_directories(folder + "/old");
  WriteFile(folder + "/old/archive.json", "{}");
  ASSERT_TRUE(HKCU(kRouting).SetString("Configuration", "studio.json"));
  rig.RunLoop(kVirtual);
  auto& m = rig.Manager();
  EXPECT_EQ(m.GetIOInputsName(), std::vector<std::string>{"Mics"});
  EXPECT_EQ(m.GetIOOutputsName(), std::vector<std::string>{"Mains"});
  EXPECT_EQ(m.GetIONamingList(),
            (std::vector<std::string>{"default.json", "archive.json", "studio.json"}));
  EXPECT_EQ(m.GetCurrentIONaming(), "studio.json");

  WriteFile(folder + "/late.json", "{}");
  auto late = m.LoadIONaming("late.json");
  ASSERT_FALSE(late);
  // The list was read when the device started, so a file written since then cannot be loaded and
  // the current choice stays.
  EXPECT_EQ(late.error().Text(), "Cannot not found I/O naming \"late.json\" file.");
  EXPECT_EQ(m.GetCurrentIONaming(), "studio.json");
  ASSERT_TRUE(m.LoadIONaming("default.json"));
  ASSERT_TRUE(rig.Loop(kVirtual).WaitFor([](const auto& c) { return c.starts >= 2; },
                                         std::chrono::seconds(30)));
  EXPECT_EQ(m.GetIOInputsName().size(), 4u);
  EXPECT_EQ(m.GetIONamingList().size(), 4u);
}

TEST(Naming, RenamedChannelResolvesToNone) {
  DeviceRig rig;
  CreateRecords(rig);
  std::vector<std::string> names;
  for (int i = 1; i <= 8; ++i) names.push_back("Virtual In " + std::to_string(i));
  names[2] = "Mic L";
  ASSERT_TRUE(VirtualSettings().SetStrings("InputNames", names));
  LogCapture log;
  ASSERT_TRUE(rig.Manager().Start(kVirtual));
  // The default file kept the old channel names, so "Virtual In 3" no longer resolves and the
  // instance's first channel gets input -1.
  EXPECT_TRUE(log.Has("\t\tVirtual In 3 (-1)")) << log.Text();
  EXPECT_TRUE(log.Has("\tINSTANCE#0002 channel 0 uses input \"-1\""));
  EXPECT_TRUE(log.Has("\tINSTANCE#0002 channel 1 uses input \"3\""));
}

// A group wider than an instance's channels cannot be routed: the file is
// read as unreadable and the default naming takes over.
TEST(Naming, WideGroupFileIsUnreadable) {
  struct Case {
    const char* configuration;
    const char* file;
  } cases[] = {{"wide.json", "wide.json"}, {"default.json", "default.json"}};
  for (const Case& c : cases) {
    DeviceRig rig;
    CreateRecords(rig);
    const std::string folder = rig.NamingFolder(kVirtual, 8, 8);
    WriteFile(
        folder + "/" + c.file,
        R"({"Inputs":[{"Name":"Three","List":["Virtual In 1","Virtual In 2","Virtual In 3"]}],)"
        R"("Outputs":[]})");
    ASSERT_TRUE(HKCU(kRouting).SetString("Configuration", c.configuration));
    LogCapture log;
    // Starting still succeeds: the unreadable file, even when it is default.json itself, gives way
    // to the default naming and the device opens.
    ASSERT_TRUE(rig.Manager().Start(kVirtual)) << c.file;
    EXPECT_TRUE(log.Has(std::string("ERROR ") + c.file + ": Error during Unmarshal() file"))
        << log.Text();
    EXPECT_EQ(rig.Manager().GetIOInputsName().size(), 4u) << c.file;
    EXPECT_EQ(rig.Manager().GetCurrentIONaming(), "default.json");
    EXPECT_TRUE(rig.Manager().GetCurrentDevice().isopen);
  }
}

}  // namespace
}  // namespace trel::devices::testing
