// The external web server: start, stop, status, and where events go.
#include "web/web_server.h"

#include <gtest/gtest.h>

#include "web/channel.h"
#include "web/local_server.h"
#include "web_client.h"
#include "web_fixture.h"

namespace trel::web {
namespace {

// A status report as passed to the server's callback: its text and whether it is an error.
struct Status {
  std::string text;
  bool is_error = false;
};

class ExternalServerTest : public ::testing::Test {
 protected:
  void SetUp() override { lines_ = testing::LogLines::Install(); }

  // The parameter callback reads parameters_ when it is called. Statuses are appended in the order
  // the server reports them.
  std::unique_ptr<ExternalWebServer> Make(WebServerParameters p, bool headless = false) {
    parameters_ = p;
    ServerConfig config;
    config.host = &product_;
    return std::make_unique<ExternalWebServer>(
        config, [this] { return parameters_; },
        [this](const std::string& text, bool is_error) {
          statuses_.push_back({text, is_error});
        },
        headless);
  }

  // A free port on 127.0.0.1, found by listening once.
  static unsigned FreePort() {
    // Port 0 lets the system choose a port. Returns 0 if listening fails.
    auto l = Listener::Listen("127.0.0.1:0");
    return l ? l->Port() : 0;
  }

  std::shared_ptr<testing::LogLines> lines_;
  testing::FakeProduct product_;
  WebServerParameters parameters_;
  std::vector<Status> statuses_;
};

TEST_F(ExternalServerTest, DisabledOpensNothing) {
  auto web = Make({false, "127.0.0.1", FreePort()});
  // Disabled and not headless: nothing listens, a single "-" status without error is reported, and
  // events are dropped.
  web->startServerWeb();
  EXPECT_FALSE(web->Running());
  ASSERT_EQ(statuses_.size(), 1u);
  EXPECT_EQ(statuses_[0].text, "-");
  EXPECT_FALSE(statuses_[0].is_error);
  web->SendCommand(WebEvent("ReloadDevice"));  // nowhere to go: nothing happens
}

TEST_F(ExternalServerTest, StartsRestartsOnTheSamePortAndStops) {
  unsigned port = FreePort();
  auto web = Make({true, "127.0.0.1", port});
  web->startServerWeb();
  ASSERT_TRUE(web->Running());
  EXPECT_EQ(web->Address(), "127.0.0.1:" + std::to_string(port));
  auto client = testing::WsClient::Connect(static_cast<uint16_t>(port));
  ASSERT_TRUE(client);
  // The restart ends existing connections, so the client's next read fails.
  web->startServerWeb();  // the first is stopped before the second listens
  ASSERT_TRUE(web->Running());
  EXPECT_FALSE((*client)->Read());
  EXPECT_EQ(testing::Get(static_cast<uint16_t>(port), "/")->status, 200);
  // Each start reports one status.
  ASSERT_EQ(statuses_.size(), 2u);
  EXPECT_EQ(statuses_[1].text, "OK");
  web->stopServerWeb();
  // A second stop must not fail.
  web->stopServerWeb();
  EXPECT_FALSE(web->Running());
  // Once stopped, the connection is refused and Get returns an error.
  EXPECT_FALSE(testing::Get(static_cast<uint16_t>(port), "/"));
}

TEST_F(ExternalServerTest, PortInUseIsAnErrorStatus) {
  auto taken = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(taken);
  auto web = Make({true, "127.0.0.1", taken->Port()});
  web->startServerWeb();
  EXPECT_FALSE(web->Running());
  ASSERT_EQ(statuses_.size(), 1u);
  // A bind failure uses this exact text as the error status, and the log shows it with a prefix.
  const std::string expected =
      "listen tcp [127.0.0.1]:" + std::to_string(taken->Port()) + ": bind: Address already in use";
  EXPECT_EQ(statuses_[0].text, expected);
  EXPECT_TRUE(statuses_[0].is_error);
  EXPECT_TRUE(lines_->WaitFor("Web Server: " + expected));
}

TEST_F(ExternalServerTest, EventsGoToItsClientsOnlyNotToTheLocalServer) {
  auto listener = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener);
  testing::FakeDevices devices(1);
  Dispatcher dispatcher(nullptr, &devices, &product_);
  ServerConfig config;
  config.host = &product_;
  config.dispatcher = &dispatcher;
  auto local = runServer(*listener, false, {}, config);
  ASSERT_TRUE(local);

  auto web = Make({true, "", FreePort()});
  web->startServerWeb();
  ASSERT_TRUE(web->Running());
  // The port is read back from parameters_, which still holds the value given to Make.
  const auto port = static_cast<uint16_t>(parameters_.WebHTTPPort);
  auto a = testing::WsClient::Connect(port);
  auto b = testing::WsClient::Connect(port);
  auto window = testing::WsClient::Connect(listener->Port());
  ASSERT_TRUE(a && b && window);
  // Every connection is in its list once it has answered a request.
  for (auto* c : {a->get(), b->get()}) {
    // The request makes the server list the connection, and the read waits for its answer.
    ASSERT_TRUE(c->Send(R"({"Cmd":"x"})"));
    ASSERT_TRUE(c->Read());
  }
  web->SendCommand(WebEvent("ReloadDevice"));
  web->SendCommand(WebEvent("AsioReset"));
  for (auto* c : {a->get(), b->get()}) {
    // Each external client gets every event, as {Cmd, Data:null}, in the order sent.
    EXPECT_EQ(*c->Read(), R"({"Cmd":"ReloadDevice","Data":null})");
    EXPECT_EQ(*c->Read(), R"({"Cmd":"AsioReset","Data":null})");
  }
  // The window's client gets its answer first: no event was queued before it.
  ASSERT_TRUE((*window)->Send(R"({"RefID":9,"Cmd":"GetAllParameters"})"));
  // Had the events reached the local server, the window would read them before this answer.
  auto answer = (*window)->Read();
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->find("\"RefID\":9"), std::string::npos);
  web->stopServerWeb();
  (*local)->Close();
}

TEST_F(ExternalServerTest, HeadlessRunServesLoopbackWhenNotEnabled) {
  unsigned port = FreePort();
  auto web = Make({false, "", port}, /*headless=*/true);
  web->startServerWeb();
  ASSERT_TRUE(web->Running());
  EXPECT_EQ(web->Address(), "127.0.0.1:" + std::to_string(port));
  EXPECT_TRUE(lines_->WaitFor("Web interface at http://127.0.0.1:" + std::to_string(port) +
                              "/ (this machine only)"));
  EXPECT_EQ(testing::Get(static_cast<uint16_t>(port), "/")->status, 200);
}

TEST_F(ExternalServerTest, LocalServerOfStartUp) {
  auto local = StartLocalServer({});
  ASSERT_TRUE(local) << local.error().Text();
  // The URL points at index.html on loopback. The addresses are plain IPs with no prefix length.
  EXPECT_TRUE(local->URL().starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(local->URL().ends_with("/index.html"));
  EXPECT_NE(std::find(local->addresses.begin(), local->addresses.end(), "127.0.0.1"),
            local->addresses.end());
  for (const auto& a : local->addresses) EXPECT_EQ(a.find('/'), std::string::npos) << a;
  auto page = testing::Get(local->listener.Port(), "/index.html");
  ASSERT_TRUE(page);
  // /index.html answers with a 301, while / renders a page that lists the addresses.
  EXPECT_EQ(page->status, 301);
  auto index = testing::Get(local->listener.Port(), "/");
  ASSERT_TRUE(index);
  EXPECT_NE(index->body.find("<li>127.0.0.1</li>"), std::string::npos);
  const uint16_t port = local->listener.Port();
  local->Close();
  // A second Close must not fail.
  local->Close();
  EXPECT_FALSE(testing::Get(port, "/"));
}

}  // namespace
}  // namespace trel::web
