// The command channel end to end: real web-socket clients against a real
// server, with fakes behind dispatch.
#include "web/channel.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "web/json_text.h"
#include "web_client.h"
#include "web_fixture.h"

namespace trel::web {
namespace {

using testing::WsClient;

// Runs one server per test on a loopback port picked by the system. It uses two fake devices and a
// fake product behind a real Dispatcher. Members are destroyed in reverse order, so server_ goes
// first, before the listener, dispatcher and fakes that its config points at.
class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Capture starts before any server exists, so start-up log lines are caught too.
    lines_ = testing::LogLines::Install();
    // Only settings.general.mute is open to a user who is not logged in; operate is listed but
    // closed. The trailing false keeps preset changes closed, which the later load and presetinfo
    // refusals rely on.
    devices_.SetRights(RightsOf(
        {{"mute", "settings.general.mute", true}, {"operate", "settings.general.operate", false}},
        false));
  }

  // is_web picks the external server. Port 0 lets the system choose a free port, which Connect
  // reads back from listener_. ASSERT_* in a void helper returns only from Start, so the test must
  // not go on using server_ after a failure.
  void Start(bool is_web = true, HttpServerSettings settings = {}) {
    auto listener = Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(listener);
    listener_ = std::move(*listener);
    ServerConfig config;
    config.host = &product_;
    config.dispatcher = &dispatcher_;
    config.settings = settings;
    auto handler = runServer(listener_, is_web, {}, config);
    ASSERT_TRUE(handler) << handler.error().Text();
    server_ = std::move(*handler);
  }

  // A failed connect is recorded as a test failure and yields nullptr rather than ending the test.
  std::unique_ptr<WsClient> Connect() {
    auto client = WsClient::Connect(listener_.Port());
    EXPECT_TRUE(client) << client.error().Text();
    return client ? std::move(*client) : nullptr;
  }

  // Sends one request and returns its answer, parsed.
  Json Ask(WsClient& client, const std::string& text) {
    EXPECT_TRUE(client.Send(text));
    auto answer = client.Read();
    EXPECT_TRUE(answer) << text << ": " << answer.error().Text();
    // A failed read yields a null Json, so the caller's checks on its fields fail instead of
    // throwing.
    if (!answer) return nullptr;
    auto parsed = ParseJson(*answer);
    EXPECT_TRUE(parsed) << *answer;
    return parsed ? *parsed : Json(nullptr);
  }
  Json Ask(WsClient& client, const std::string& cmd, const Json& data, int ref = 1) {
    // Wraps the call in the request envelope. RefID defaults to 1 because most tests do not check
    // it.
    return Ask(client, Json{{"RefID", ref}, {"Cmd", cmd}, {"Data", data}}.dump());
  }

  // Polls until the server holds exactly n connections: at most 2000 waits of 5 ms each, about 10
  // s. A notify on the product's condition variable ends a wait early. The count is checked once
  // more after the loop, so a timeout returns false.
  bool WaitForConnections(size_t n) {
    // The list shrinks when a connection's ending has run.
    for (int i = 0; i < 2000 && server_->ConnectionCount() != n; ++i) {
      std::unique_lock lock(product_.mu);
      product_.cv.wait_for(lock, std::chrono::milliseconds(5));
    }
    return server_->ConnectionCount() == n;
  }

  std::shared_ptr<testing::LogLines> lines_;
  testing::FakeDevices devices_{2};
  testing::FakeProduct product_;
  Dispatcher dispatcher_{nullptr, &devices_, &product_};
  Listener listener_;
  std::unique_ptr<ServerHandler> server_;
};

// A successful answer echoes RefID and Cmd, and its keys come in the order RefID, Cmd, Data,
// Error. Each error answer below carries a null Data.
TEST_F(ChannelTest, AnswersEchoTheRequestAndCarryTheirErrors) {
  Start();
  auto client = Connect();
  Json answer = Ask(*client, "{\"RefID\":7,\"Cmd\":\"GetAllParameters\"}");
  EXPECT_EQ(answer["RefID"], 7);
  EXPECT_EQ(answer["Cmd"], "GetAllParameters");
  EXPECT_EQ(answer["Error"], "");
  EXPECT_EQ(answer["Data"]["DeviceParameters"]["WebHTTPPort"], 52000);
  EXPECT_EQ(answer["Data"]["Error"], "");
  std::vector<std::string> keys;
  // Key order is compared as well, not only key presence.
  for (auto it = answer.begin(); it != answer.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"RefID", "Cmd", "Data", "Error"}));

  struct Case {
    std::string request;
    std::string error;
  } cases[] = {
      {R"({"RefID":3,"Data":{}})", "Invalid JSON: data missing cmd"},
      {R"({"RefID":3,"Cmd":""})", "Invalid JSON: data missing cmd"},
      {R"(null)", "Invalid JSON: data missing cmd"},
      {R"({"RefID":3,"Cmd":"NoSuchCommand"})", "command not found"},
      {R"({"RefID":3,"Cmd":"getallparameters"})", "command not found"},
      {R"({"RefID":3,"Cmd":"GetAllDevices"})", "command not found"},
      {R"({"refid":3,"cmd":"NewClient","data":{"Idx":-1}})", "NewClient Invalid instance index"},
      {R"({"RefID":3,"Cmd":"NewClient","Data":{"Idx":"x"}})", "NewClient: invalid data"},
      {R"({"RefID":3,"Cmd":"SendCommand","Data":{"Idx":0,"Cmd":""}})", "SendCommand: invalid data"},
      {R"({"RefID":3,"Cmd":"SendCommand","Data":{"Idx":1,"Cmd":"{\"get\":null}"}})",
       "SendCommand: Invalid instance index"},
  };
  for (const auto& c : cases) {
    Json a = Ask(*client, c.request);
    EXPECT_EQ(a["Error"], c.error) << c.request;
    EXPECT_TRUE(a["Data"].is_null()) << c.request;
    // A bare null has no RefID to echo.
    if (c.request != "null") {
      EXPECT_EQ(a["RefID"], 3) << c.request;
    }
  }
  // The bad-index error also goes to the log, prefixed by analyzeJSON.
  EXPECT_TRUE(lines_->WaitFor("analyzeJSON: NewClient Invalid instance index"));
  // Three of the cases above produce this line, so at least three are logged.
  EXPECT_GE(lines_->Count("Invalid JSON: data missing cmd"), 3);
}

// After NewClient binds instance 0, reads, the vu change, _info and a set of the open mute setting
// all pass through. The fake engine gives the same processorname reply to each of them.
TEST_F(ChannelTest, InstanceClientsAndAllowedEngineCommands) {
  Start();
  auto client = Connect();
  EXPECT_EQ(Ask(*client, "NewClient", {{"Idx", 0}})["Error"], "");
  const char* allowed[] = {
      R"({"get":{"processorname":null}})",
      R"({"change":{"vu":null}})",
      R"({"_info":{}})",
      R"({"set":{"settings":{"general":{"mute":true}}}})",
  };
  for (const char* cmd : allowed) {
    Json a = Ask(*client, "SendCommand", {{"Idx", 0}, {"Cmd", cmd}});
    EXPECT_EQ(a["Error"], "") << cmd;
    EXPECT_EQ(a["Data"], "{\"get\":{\"processorname\":\"P1\"}}") << cmd;
  }
  // Every allowed command reached the engine in order, and the set was forwarded as sent.
  auto requests = devices_.engines[0]->Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[3], R"({"set":{"settings":{"general":{"mute":true}}}})");
}

// Before login, each case is refused with an error that names the command or the part of it that
// is blocked.
TEST_F(ChannelTest, AUserWhoIsNotLoggedInIsRefusedTheRest) {
  Start();
  auto client = Connect();
  ASSERT_EQ(Ask(*client, "NewClient", {{"Idx", 0}})["Error"], "");
  struct Case {
    std::string cmd;
    Json data;
    std::string error;
  } cases[] = {
      {"SetProcessorName",
       {{"Idx", 0}, {"Name", "x"}},
       "SetProcessorName: not allowed for a user who is not logged in"},
      {"NewSession", {{"Name", "x"}}, "NewSession: not allowed for a user who is not logged in"},
      {"SaveSession", nullptr, "SaveSession: not allowed for a user who is not logged in"},
      {"SaveAsSession",
       {{"Name", "x"}},
       "SaveAsSession: not allowed for a user who is not logged in"},
      {"DeleteSession",
       {{"Name", "x"}},
       "DeleteSession: not allowed for a user who is not logged in"},
      {"SendCommand",
       {{"Idx", 0}, {"Cmd", R"({"save":"mine"})"}},
       "SendCommand: \"save\" not allowed for a user who is not logged in"},
      {"SendCommand",
       {{"Idx", 0}, {"Cmd", R"({"import":{"preset":"x","content":{}}})"}},
       "SendCommand: \"import\" not allowed for a user who is not logged in"},
      {"SendCommand",
       {{"Idx", 0}, {"Cmd", R"({"export":"x"})"}},
       "SendCommand: \"export\" not allowed for a user who is not logged in"},
      {"SendCommand",
       {{"Idx", 0}, {"Cmd", R"({"delete":"x"})"}},
       "SendCommand: \"delete\" not allowed for a user who is not logged in"},
      {"SendCommand",
       {{"Idx", 0}, {"Cmd", R"({"_auth":{"init":{}}})"}},
       "SendCommand: \"_auth\" not allowed for a user who is not logged in"},
      {"SendCommand",
       {{"Idx", 0}, {"Cmd", R"({"load":"Factory"})"}},
       "SendCommand: a preset change not allowed for a user who is not logged in"},
      {"SendCommand",
       {{"Idx", 0}, {"Cmd", R"({"set":{"presetinfo":{"name":"F"}}})"}},
       "SendCommand: a preset change not allowed for a user who is not logged in"},
      {"SendCommand",
       {{"Idx", 0}, {"Cmd", R"({"set":{"settings":{"general":{"operate":false}}}})"}},
       "SendCommand: a \"set\" of \"settings.general.operate\" not allowed for a user who is not "
       "logged in"},
      {"SendCommand",
       {{"Idx", 0}, {"Cmd", R"({"set":{"settings":{"general":{"mute":true,"input_gain":9}}}})"}},
       "SendCommand: a \"set\" of \"settings.general.input_gain\" not allowed for a user who is "
       "not logged in"},
      {"SendCommand",
       {{"Idx", 0}, {"Cmd", R"({"set":{"settings.general.mute":true}})"}},
       "SendCommand: this \"set\" not allowed for a user who is not logged in"},
      {"SendCommand",
       {{"Idx", 0}, {"Cmd", R"({"set":{"settings":{"general":{"mute":{"x":1}}}}})"}},
       "SendCommand: a \"set\" of \"settings.general.mute.x\" not allowed for a user who is not "
       "logged in"},
      {"SendCommand",
       {{"Idx", 0}, {"Cmd", R"({"get":null,"save":"x"})"}},
       "SendCommand: this command not allowed for a user who is not logged in"},
      {"SendCommand",
       {{"Idx", 0}, {"Cmd", "not json"}},
       "SendCommand: a command that is not JSON not allowed for a user who is not logged in"},
      {"SendCommand",
       {{"Idx", 0}, {"Cmd", R"({"get":null})"}, {"cmd", R"({"save":"x"})"}},
       "SendCommand: invalid data"},
  };
  for (const auto& c : cases) {
    Json a = Ask(*client, c.cmd, c.data);
    EXPECT_EQ(a["Error"], c.error) << c.data.dump();
  }
  // A refusal stops the command before the engine and before any session call.
  EXPECT_TRUE(devices_.engines[0]->Requests().empty()) << "nothing reached the engine";
  EXPECT_TRUE(product_.session_calls.empty());

  // The device's settings open the preset choice and the other button.
  devices_.SetRights(RightsOf({{"operate", "settings.general.operate", true}}, true));
  for (const char* cmd : {R"({"load":"Factory"})", R"({"set":{"presetinfo":{"name":"F"}}})",
                          R"({"set":{"settings":{"general":{"operate":false}}}})"}) {
    EXPECT_EQ(Ask(*client, "SendCommand", {{"Idx", 0}, {"Cmd", cmd}})["Error"], "") << cmd;
  }
  // All three now reach the engine, which has seen nothing else since the refusals.
  EXPECT_EQ(devices_.engines[0]->Requests().size(), 3u);
  // Loading and reading a session need no login.
  EXPECT_EQ(Ask(*client, "LoadSession", {{"Name", "s"}})["Error"], "");
  EXPECT_EQ(Ask(*client, "GetSession", nullptr)["Error"], "");
}

// Close codes are handled differently: 1001 (going away) leaves no error line, while 1000 is still
// logged with an error prefix. Both connections are unregistered from the product and leave the
// server's list.
TEST_F(ChannelTest, CloseCodesAndTheConnectionList) {
  Start();
  auto normal = Connect();
  auto away = Connect();
  ASSERT_TRUE(WaitForConnections(2));
  away->Close(1001);
  ASSERT_TRUE(product_.WaitUnregistered(1));
  ASSERT_TRUE(WaitForConnections(1));
  normal->Close(1000);
  EXPECT_TRUE(lines_->WaitFor("error: websocket: close 1000 (normal)"));
  ASSERT_TRUE(WaitForConnections(0));
  EXPECT_EQ(lines_->Count("error: websocket: close 1001 (going away)"), 0);
  // Each of the two connections was registered once.
  EXPECT_EQ(product_.registered, 2);

  // Not JSON: reading ends, with no answer, and the connection leaves.
  auto bad = Connect();
  ASSERT_TRUE(WaitForConnections(1));
  ASSERT_TRUE(bad->Send("{not json"));
  auto ended = bad->Read();
  ASSERT_FALSE(ended);
  // The server ends an unparsable message with close code 1007 and sends no answer.
  EXPECT_EQ(ended.error().Text(), "closed 1007");
  EXPECT_TRUE(WaitForConnections(0));
}

// SendCommand on the server broadcasts to every connected client, in the order sent. An event with
// no argument carries Data null.
TEST_F(ChannelTest, EventsReachEveryClientOfTheServer) {
  Start(true);
  auto a = Connect();
  auto b = Connect();
  ASSERT_TRUE(WaitForConnections(2));
  server_->SendCommand(WebEvent("ReloadDevice"));
  server_->SendCommand(WebEvent("UpdateTheme", "square_white"));
  for (auto* c : {a.get(), b.get()}) {
    EXPECT_EQ(*c->Read(), R"({"Cmd":"ReloadDevice","Data":null})");
    EXPECT_EQ(*c->Read(), R"({"Cmd":"UpdateTheme","Data":"square_white"})");
  }
}

// The upgrade is accepted with no Origin, or with an Origin naming this server's own host and port
// under any scheme or path. Another host, another port on the same address, or the literal null is
// refused.
TEST_F(ChannelTest, OriginMustNameTheHost) {
  Start();
  const std::string own = "127.0.0.1:" + std::to_string(listener_.Port());
  struct Case {
    std::string origin;
    bool accepted;
  } cases[] = {
      {"", true},
      {"http://" + own, true},
      {"https://" + own + "/page", true},
      {"http://evil.example", false},
      {"http://127.0.0.1:1", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    WsClient::Options options;
    options.origin = c.origin;
    auto client = WsClient::Connect(listener_.Port(), options);
    EXPECT_EQ(static_cast<bool>(client), c.accepted) << c.origin;
  }
  // Refusals are logged with this upgrade error.
  EXPECT_TRUE(lines_->WaitFor(
      "Websocket upgrade: websocket: request origin not allowed by Upgrader.CheckOrigin"));
}

TEST_F(ChannelTest, MessageOverOneMebibyteCloses1009) {
  Start();
  auto client = Connect();
  // 1 << 20 = 1048576 spaces plus the 11-byte prefix puts the message just over one mebibyte. The
  // first message, with 1000 spaces, is well under it and gets an answer.
  std::string padding(1 << 20, ' ');
  ASSERT_TRUE(client->Send(R"({"Cmd":"x"})" + std::string(1000, ' ')));
  EXPECT_TRUE(client->Read());
  (void)client->Send(R"({"Cmd":"x"})" + padding);
  auto ended = client->Read();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().Text(), "closed 1009");
  EXPECT_TRUE(WaitForConnections(0));
}

TEST_F(ChannelTest, AClientThatDoesNotReadIsDisconnected) {
  HttpServerSettings settings;
  // A writer that stays blocked for 300 ms drops its client.
  settings.ws_write_stall = std::chrono::milliseconds(300);
  Start(true, settings);
  auto stalled = Connect();  // never reads
  auto reader = Connect();
  ASSERT_TRUE(WaitForConnections(2));
  // Each event is 256 << 10 = 262144 bytes of data, so a few of them fill the unread socket's
  // buffers.
  Json big = WebEvent("UpdateTheme", std::string(256 << 10, 'x'));
  // Broadcast until the stalled client's socket buffers are full and its
  // stall time has passed: the server drops it, and the broadcast goes on.
  int sent = 0;
  // Stops once the stalled client is dropped. The cap of 4000 sends, about 1 GiB, bounds the loop
  // if that never happens. Reading after each send keeps the reader's own buffers empty, so only
  // the stalled client can stall.
  while (server_->ConnectionCount() == 2 && sent < 4000) {
    server_->SendCommand(big);
    ++sent;
    auto got = reader->Read();
    ASSERT_TRUE(got) << got.error().Text();
  }
  EXPECT_TRUE(WaitForConnections(1));
  EXPECT_TRUE(product_.WaitUnregistered(1));
  // The remaining client still gets broadcasts after the drop.
  server_->SendCommand(WebEvent("ReloadDevice"));
  EXPECT_EQ(*reader->Read(), R"({"Cmd":"ReloadDevice","Data":null})");
}

TEST_F(ChannelTest, JsonTestSuiteFilesAsMessages) {
  // The suite sits beside the source tree and is looked for at TREL_SOURCE_DIR/../shared/fixtures,
  // or relative to the working directory when the variable is unset. The test is skipped when the
  // suite is absent.
  std::string root = std::getenv("TREL_SOURCE_DIR") ? std::getenv("TREL_SOURCE_DIR") : ".";
  std::filesystem::path suite = std::filesystem::path(root) / ".." / "shared" / "fixtures" /
                                "json-test-suite" / "test_parsing";
  if (!std::filesystem::exists(suite)) GTEST_SKIP() << "no json-test-suite at " << suite;
  Start();
  int files = 0;
  auto client = Connect();
  for (const auto& entry : std::filesystem::directory_iterator(suite)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // A connection lost on an earlier file is replaced before the next one is sent.
    if (!client) client = Connect();
    ASSERT_TRUE(client);
    ++files;
    if (!client->Send(text.str())) {
      client = nullptr;  // not UTF-8: the server closed the socket
      continue;
    }
    auto answer = client->Read();
    if (!answer) {
      client = nullptr;  // the message was not a request: reading ended
      continue;
    }
    auto parsed = ParseJson(*answer);
    ASSERT_TRUE(parsed) << entry.path();
    // Every answered file gets the missing-cmd error, since none of them is a request with a Cmd.
    EXPECT_EQ((*parsed)["Error"], "Invalid JSON: data missing cmd") << entry.path();
  }
  // More than 300 files means the suite was actually read.
  EXPECT_GT(files, 300);
  // After every file, a fresh client is still served normally.
  client = Connect();
  EXPECT_EQ(Ask(*client, "{\"Cmd\":\"GetAllParameters\"}")["Error"], "");
}

// Each broken frame goes on its own connection, and the test checks that it ends that connection
// alone and not the server.
TEST_F(ChannelTest, BrokenFramesEndTheConnectionOnly) {
  Start();
  const std::vector<std::string> frames = {
      // text frame, masked, claiming 2^63-1 bytes
      std::string("\x81\xff\x7f\xff\xff\xff\xff\xff\xff\xff\x00\x00\x00\x00", 14),
      // unmasked client frame
      std::string("\x81\x05hello", 7),
      // reserved opcode
      std::string("\x83\x80\x00\x00\x00\x00", 6),
      // truncated header
      std::string("\x81", 1),
      // a ping with a 126-byte payload (control frames are at most 125)
      std::string("\x89\xfe\x00\x7e\x00\x00\x00\x00", 8) + std::string(126, 'p'),
  };
  for (const auto& frame : frames) {
    auto client = Connect();
    ASSERT_TRUE(client->SendRaw(frame));
    // A lone header byte leaves the server waiting for the rest, so there is nothing to read.
    if (frame.size() > 1) {
      EXPECT_FALSE(client->Read(std::chrono::seconds(10)));
    }
  }
  // The connection with the truncated header may still be open, so one remaining connection is
  // allowed.
  EXPECT_TRUE(WaitForConnections(0) || server_->ConnectionCount() <= 1);
  auto client = Connect();
  EXPECT_EQ(Ask(*client, "{\"Cmd\":\"GetAllParameters\"}")["Error"], "");
}

// Keys are matched without regard to case. A missing Data decodes to "", while a null Data keeps
// its text "null". A null RefID gives 0 and a null Cmd gives "". The decoder rejects a fractional
// or string RefID, a non-string Cmd, keys that differ only in case, and a top level that is not an
// object. It also rejects 18446744073709551615 (2^64 - 1), which is above the int64_t maximum of
// 9223372036854775807.
TEST(ProcessCmd, Decoding) {
  struct Case {
    const char* text;
    bool ok;
    int64_t ref;
    const char* cmd;
    const char* data;
  } cases[] = {
      {R"({"RefId":1,"Cmd":"A","Data":{"x":[1,2]}})", true, 1, "A", R"({"x":[1,2]})"},
      {R"({"REFID":2,"cmd":"B"})", true, 2, "B", ""},
      {R"({"RefID":null,"Cmd":null,"Data":null})", true, 0, "", "null"},
      {R"({"RefID":1.5,"Cmd":"A"})", false, 0, "", ""},
      {R"({"RefID":"1","Cmd":"A"})", false, 0, "", ""},
      {R"({"RefID":1,"Cmd":5})", false, 0, "", ""},
      {R"({"RefID":1,"Cmd":"A","cmd":"B"})", false, 0, "", ""},
      {R"([1,2])", false, 0, "", ""},
      {R"("text")", false, 0, "", ""},
      {R"({"RefID":18446744073709551615,"Cmd":"A"})", false, 0, "", ""},
  };
  for (const auto& c : cases) {
    auto r = DecodeProcessCmd(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    if (!r) continue;
    EXPECT_EQ(r->RefId, c.ref) << c.text;
    EXPECT_EQ(r->Cmd, c.cmd) << c.text;
    EXPECT_EQ(r->Data, c.data) << c.text;
  }
  // Nesting is bounded before parsing.
  EXPECT_TRUE(ParseJson(std::string(64, '[') + std::string(64, ']')));
  EXPECT_FALSE(ParseJson(std::string(65, '[') + std::string(65, ']')));
  EXPECT_TRUE(
      ParseJson(R"(["[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["])"));
  EXPECT_FALSE(DecodeProcessCmd(std::string(100000, '[')));
}

}  // namespace
}  // namespace trel::web
