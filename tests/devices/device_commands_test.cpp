// The device commands of the web-socket channel against running engine
// instances, and the program's fatal ends in a child process.
#include <unistd.h>

#include <filesystem>

#include "device_rig.h"

namespace trel::devices::testing {
namespace {

namespace fs = std::filesystem;

// Gives the error text, or an empty string when the command succeeded, so one EXPECT_EQ can check
// both outcomes and a failure message can show the text.
std::string ErrorText(const AnalyzeResult& r) { return r.error ? r.error.value().Text() : ""; }

// Each test gets a fresh rig with the virtual device already started, so its four engine instances
// exist before any command runs; connection_ stands for one web-socket client and is built from
// the rig's product record.
class DeviceCommands : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rig_.Manager().Start(kVirtual)); }
  AnalyzeResult Run(const std::string& command, const std::string& data) {
    return rig_.Manager().AnalyzeJSON(*connection_, command, data);
  }
  DeviceRig rig_;
  std::shared_ptr<app::Process_HaldrinConnection> connection_ =
      rig_.product.CreateProcessConnection();
};

TEST_F(DeviceCommands, ClientLifecycle) {
  // The connection gets four client slots before a client is opened on index 2.
  connection_->SetClientCount(4);
  // The key is written "idx" here, while the other commands use "Idx"; the command still succeeds
  // and returns no value.
  auto opened = Run("NewClient", R"({"idx":2})");
  ASSERT_TRUE(opened.handled);
  ASSERT_FALSE(opened.error) << ErrorText(opened);
  EXPECT_FALSE(opened.value);

  auto named = Run("SetProcessorName", R"({"Idx":2,"Name":"Booth"})");
  ASSERT_TRUE(named.handled && !named.error) << ErrorText(named);
  // Cmd is a JSON document carried inside a string, and the answer comes back as a string too, so
  // it is parsed a second time below.
  auto answer = Run("SendCommand", R"({"Idx":2,"Cmd":"{\"get\":{\"processorname\":null}}"})");
  ASSERT_TRUE(answer.handled && !answer.error) << ErrorText(answer);
  const Json text = answer.value.value_or(Json());
  ASSERT_TRUE(text.is_string());
  EXPECT_EQ(Json::parse(text.get<std::string>())["get"]["processorname"], "Booth");

  // A command that changes the instance saves its state at once.
  const std::string state = rig_.main.StorageFolder() + "/TREL Virtual channel_3.state.json";
  std::error_code ec;
  // The old file is removed first, so its existence afterwards can only come from this command;
  // the error_code form keeps a missing file from throwing.
  fs::remove(state, ec);
  auto changed = Run("SendCommand",
                     R"({"Idx":2,"Cmd":"{\"set\":{\"settings\":{\"general\":{\"mute\":true}}}}"})");
  ASSERT_TRUE(changed.handled && !changed.error) << ErrorText(changed);
  EXPECT_TRUE(fs::exists(state));

  auto closed = Run("CloseClient", R"({"Idx":2})");
  ASSERT_TRUE(closed.handled && !closed.error);
  // Once the client is closed, index 2 no longer counts as a valid instance for SendCommand.
  auto after = Run("SendCommand", R"({"Idx":2,"Cmd":"{}"})");
  EXPECT_EQ(ErrorText(after), "SendCommand: Invalid instance index");
}

// No client is opened in this test, so even in-range indexes such as 0 and 3 fail as invalid for
// SendCommand and SetProcessorName; Idx 4 is past the four instances. The texts are compared
// exactly, including the colon that only some messages carry.
TEST_F(DeviceCommands, Errors) {
  struct Case {
    const char* command;
    const char* data;
    const char* error;
  } cases[] = {
      {"NewClient", "[1]", "NewClient: invalid data"},
      {"NewClient", R"({"Idx":"x"})", "NewClient: invalid data"},
      {"NewClient", R"({"Idx":1.5})", "NewClient: invalid data"},
      {"NewClient", "", "NewClient: invalid data"},
      {"NewClient", R"({"Idx":-1})", "NewClient Invalid instance index"},
      {"NewClient", R"({"Idx":4})", "NewClient Invalid instance index"},
      {"CloseClient", "x", "CloseClient: invalid data"},
      {"SendCommand", R"({"Idx":0,"Cmd":""})", "SendCommand: invalid data"},
      {"SendCommand", R"({"Idx":0})", "SendCommand: invalid data"},
      {"SendCommand", R"({"Idx":3,"Cmd":"{}"})", "SendCommand: Invalid instance index"},
      {"SetProcessorName", R"({"Idx":0,"Name":""})", "SetProcessorName: invalid data"},
      {"SetProcessorName", R"({"Idx":0,"Name":"x"})", "SetProcessorName Invalid instance index"},
  };
  for (const Case& c : cases) {
    auto r = Run(c.command, c.data);
    EXPECT_TRUE(r.handled) << c.command << " " << c.data;
    EXPECT_EQ(ErrorText(r), c.error) << c.command << " " << c.data;
    // A rejected command must not leave a client slot behind.
    EXPECT_EQ(connection_->GetClientCount(), 0u) << c.command << " " << c.data;
  }
  // Unknown names, including a lower-case spelling of a known command, are left unhandled without
  // an error.
  for (const char* other : {"ReloadDevice", "newclient", "GetAllParameters", "GetSession"}) {
    auto r = Run(other, "{}");
    EXPECT_FALSE(r.handled) << other;
    EXPECT_FALSE(r.error) << other;
  }
}

TEST_F(DeviceCommands, CurrentDeviceAndParameters) {
  auto r = Run("GetCurrentDevice", "");
  ASSERT_TRUE(r.handled && r.value && !r.error);
  const Json d = r.value.value();
  EXPECT_EQ(d["Name"], "TREL Virtual");
  EXPECT_EQ(d["MaxInstances"], 4);
  EXPECT_EQ(d["UsedInstances"], 4);
  // Eight channels make four stereo pairs, so Outputs[3] is the pair 7/8; instance 1 has port
  // 52002, one more than its one-based number added to 52000.
  EXPECT_EQ(d["Inputs"].size(), 4u);
  EXPECT_EQ(d["Outputs"][3], "Virtual Out 7/8");
  EXPECT_EQ(d["AvailableOutputs"], Json::array());
  ASSERT_EQ(d["Instances"].size(), 4u);
  EXPECT_EQ(d["Instances"][1]["HttpPort"], 52002);
  EXPECT_EQ(d["Instances"][1]["InputIdx"], 1);
  EXPECT_EQ(d["Instances"][1]["OutputsIdx"], Json::array({1}));
  EXPECT_EQ(d["Param"]["WebHTTPPort"], 52000);
  std::vector<std::string> keys;
  // The keys must come in this order, not only be present.
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"Name", "Param", "MaxInstances", "UsedInstances",
                                            "Inputs", "Outputs", "AvailableOutputs", "Instances"}));
  // A "null" body is accepted, and the answer equals the manager's parameters converted to JSON.
  auto p = Run("GetDeviceParameters", "null");
  ASSERT_TRUE(p.handled);
  EXPECT_EQ(p.value.value_or(Json()), Json(rig_.Manager().GetParameters()));
}

// Configuration the program cannot repair ends it with exit code 1.
TEST(DeviceFatal, FoldersAndFiles) {
  // Each death test runs in a child process that re-executes the test binary, rather than forking
  // the parent with its threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    const char* blocker;  // made a file or a folder where the program needs the other
    bool folder;
    const char* message;
  } cases[] = {
      {"naming folder", "VELDOR/HALDRIN TREL/Devices", false, "Failed to create directory"},
      {"storage folder", "VELDOR/HALDRIN TREL/common", false,
       "Can not create storage directory .*/VELDOR/HALDRIN TREL/common"},
      {"naming file", "VELDOR/HALDRIN TREL/Devices/TREL Virtual/In8Out8/default.json/x", true,
       "Failed to create file default.json"},
  };
  for (const Case& c : cases) {
    // The child builds a fresh rig and blocks one path before Start. If Start returns instead of
    // ending the program, the child exits with 0 and the case fails. The message is matched as a
    // regular expression against standard error.
    EXPECT_EXIT(
        {
          DeviceRig rig;
          fs::path blocker = fs::path(rig.ConfigDir()) / c.blocker;
          fs::create_directories(blocker.parent_path());
          if (c.folder) {
            // The path ends in "/x", so its parent default.json is already a folder; it stays an
            // empty folder once x is removed.
            fs::create_directories(blocker);
            fs::remove(blocker);  // an empty folder where the file goes
          } else {
            // An empty file stands where the program needs a folder.
            trel::testing::WriteFile(blocker, "");
          }
          (void)rig.Manager().Start(kVirtual);
          ::_exit(0);
        },
        ::testing::ExitedWithCode(1), c.message)
        << c.what;
  }
}

}  // namespace
}  // namespace trel::devices::testing
