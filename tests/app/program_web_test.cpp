// The whole program as a browser on the same machine meets it: headless on
// the virtual device with the real engine, its web interface on loopback. A
// client opens instance clients, reads meters that show the device's tone,
// mutes an instance, is refused what a user who is not logged in may not
// do, and the program stops in order on SIGTERM.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "program_child.h"
#include "test_support.h"
#include "web_client.h"

namespace trel::app {
namespace {

using Json = nlohmann::json;
using web::testing::WsClient;

class ProgramWeb : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string sources = "sine:1000";
    for (int i = 1; i < 8; ++i) sources += "\\0sine:1000";
    ASSERT_EQ(installation_.Install(sources), "");
    child_ = std::make_unique<testing::ProgramChild>(
        std::vector<std::string>{testing::BinDir() + "/haldrin-trel", "-v", "-e", "TREL Virtual"},
        installation_.Env());
    const std::string address = "127.0.0.1:" + std::to_string(installation_.web_port);
    ASSERT_TRUE(child_->ReadUntil("Web interface at http://" + address + "/ (this machine only)"))
        << child_->Seen();
    auto client = WsClient::Connect(installation_.web_port);
    ASSERT_TRUE(client) << client.error().Text();
    client_ = std::move(*client);
  }

  // One request and its answer (the answer with the same RefID).
  Json Ask(const std::string& command, const Json& data) {
    const int ref = ++ref_;
    Json request = {{"RefID", ref}, {"Cmd", command}, {"Data", data}};
    EXPECT_TRUE(client_->Send(request.dump()));
    for (;;) {
      auto text = client_->Read();
      if (!text) return Json{{"Error", text.error().Text()}};
      Json answer = Json::parse(*text);
      if (answer.contains("RefID") && answer["RefID"] == ref) return answer;
    }
  }
  // An engine command through "SendCommand" on instance `index`: the
  // engine's answer, or the channel's error as {"Error": text}.
  Json Engine(int index, const Json& command) {
    Json answer = Ask("SendCommand", {{"Idx", index}, {"Cmd", command.dump()}});
    if (answer["Error"] != "") return Json{{"Error", answer["Error"]}};
    return Json::parse(answer["Data"].get<std::string>());
  }
  // Asks for meter `path` of instance `index` until `holds` is true for its
  // value (true) or ten seconds have passed.
  template <typename Holds>
  bool MeterUntil(int index, const Json::json_pointer& path, Holds holds) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
      Json answer = Engine(index, {{"get", {{"vu", nullptr}}}});
      if (answer.contains("get") && holds(answer["get"]["vu"][path].template get<double>())) {
        return true;
      }
    }
    return false;
  }

  testing::TempDir home_;
  testing::Installation installation_{home_};
  std::unique_ptr<testing::ProgramChild> child_;
  std::unique_ptr<WsClient> client_;
  int ref_ = 0;
};

TEST_F(ProgramWeb, ABrowserWatchesAndMutesAnInstanceThenTheProgramStopsInOrder) {
  for (int index : {0, 1}) {
    Json opened = Ask("NewClient", {{"Idx", index}});
    ASSERT_EQ(opened["Error"], "") << opened;
  }
  // The tone reaches the instance's input and output meters.
  EXPECT_TRUE(MeterUntil(0, "/in/vu/vu"_json_pointer, [](double db) { return db > -30; }));
  EXPECT_TRUE(MeterUntil(0, "/out/vu/vu"_json_pointer, [](double db) { return db > -30; }));

  // The mute button is shown to everyone, so a browser may press it.
  Json muted = Engine(0, {{"set", {{"settings", {{"general", {{"mute", true}}}}}}}});
  ASSERT_FALSE(muted.contains("Error")) << muted;
  EXPECT_TRUE(MeterUntil(0, "/out/vu/vu"_json_pointer, [](double db) { return db <= -100; }));
  Json state = Engine(0, {{"get", {{"settings", {{"general", {{"mute", nullptr}}}}}}}});
  EXPECT_EQ(state["get"]["settings"]["general"]["mute"], true) << state;
  // The other instance plays on.
  EXPECT_TRUE(MeterUntil(1, "/out/vu/vu"_json_pointer, [](double db) { return db > -30; }));

  // What only a logged-in user may do is refused before it reaches an engine.
  struct Refused {
    const char* what;
    std::string command;
    Json data;
  } refused[] = {
      {"a setting behind no shown button",
       "SendCommand",
       {{"Idx", 0}, {"Cmd", R"({"set":{"settings":{"limiter":{"ceiling":-6}}}})"}}},
      {"a preset export", "SendCommand", {{"Idx", 0}, {"Cmd", R"({"export":{"preset":"x"}})"}}},
      {"a preset load while presets are locked",
       "SendCommand",
       {{"Idx", 0}, {"Cmd", R"({"load":{"preset":"x"}})"}}},
      {"renaming an instance", "SetProcessorName", {{"Idx", 0}, {"Name", "x"}}},
      {"a new session", "NewSession", {{"Name", "x"}}},
  };
  for (const Refused& r : refused) {
    Json answer = Ask(r.command, r.data);
    EXPECT_NE(answer["Error"], "") << r.what;
  }
  Json ceiling = Engine(0, {{"get", {{"settings", {{"limiter", {{"ceiling", nullptr}}}}}}}});
  EXPECT_EQ(ceiling["get"]["settings"]["limiter"]["ceiling"], -1.0) << ceiling;

  int status = child_->Stop(SIGTERM);
  ASSERT_TRUE(WIFEXITED(status)) << child_->Seen();
  EXPECT_EQ(WEXITSTATUS(status), 0) << child_->Seen();
  // The device stopped before the program ended.
  const std::string& log = child_->Seen();
  EXPECT_NE(log.find("End..."), std::string::npos) << log;
  EXPECT_EQ(log.find("FATAL"), std::string::npos) << log;
}

}  // namespace
}  // namespace trel::app
