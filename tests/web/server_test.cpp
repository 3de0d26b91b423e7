// A real server on 127.0.0.1 with real clients: routes, static files, the
// local server's Host rule, the limits, and the recovery layer.
#include <gtest/gtest.h>

#include <string>

#include "web/channel.h"
#include "web/server_handler.h"
#include "web_client.h"
#include "web_fixture.h"

namespace trel::web {
namespace {

using testing::Get;
using testing::RawHttp;

// handler is declared after listener, so it is destroyed first, before the listener it serves.
struct Server {
  Listener listener;
  std::unique_ptr<ServerHandler> handler;
  uint16_t Port() const { return listener.Port(); }
};

// The fixed title contains < and >, which lets the page tests check escaping. The two addresses
// appear only on the local server's page. EXPECT is used because the function returns a value, so
// a failed start is recorded and the test goes on.
Server Start(bool is_web, ServerConfig config = {}) {
  Server s;
  auto listener = Listener::Listen("127.0.0.1:0");
  EXPECT_TRUE(listener) << listener.error().Text();
  s.listener = std::move(*listener);
  config.title = "VELDOR HALDRIN - <Asio Mode>";
  config.product.Product = "HALDRIN";
  config.theme = "round_dark";
  auto handler = runServer(s.listener, is_web, {"192.168.1.10", "fe80::1"}, std::move(config));
  EXPECT_TRUE(handler) << handler.error().Text();
  s.handler = std::move(*handler);
  return s;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { lines_ = testing::LogLines::Install(); }
  std::shared_ptr<testing::LogLines> lines_;
};

// The title is escaped inside <title> but placed as markup in the heading, where " - " becomes
// <br>.
TEST_F(ServerTest, RoutesOfOneServer) {
  Server s = Start(true);
  auto index = Get(s.Port(), "/");
  ASSERT_TRUE(index) << index.error().Text();
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(index->body.find("<title>VELDOR HALDRIN - &lt;Asio Mode&gt;</title>"),
            std::string::npos);
  EXPECT_NE(index->body.find("VELDOR HALDRIN<br><Asio Mode>"), std::string::npos);
  EXPECT_NE(index->body.find("data-web=\"1\""), std::string::npos);
  EXPECT_NE(index->body.find("<ul id=\"ipaddr\"></ul>"), std::string::npos)
      << "no addresses on the external server's page";

  struct Case {
    const char* target;
    int status;
  } cases[] = {
      {"/index.html", 301},
      {"/css/style.css", 200},
      {"/static/css/style.css", 404},
      {"/templates/index.html", 404},
      {"/base.html", 404},
      {"/nothing", 404},
      {"/wsnorrel", 400},
      {"/js/base.js", 200},
  };
  for (const auto& c : cases) {
    auto r = Get(s.Port(), c.target);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.status) << c.target;
  }
  EXPECT_EQ(Get(s.Port(), "/index.html")->Header("Location"), "/");

  // HEAD gives the same Content-Length as the body of a GET.
  auto head = RawHttp(s.Port(),
                      "HEAD /css/style.css HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->Header("Content-Length"),
            std::to_string(Get(s.Port(), "/css/style.css")->body.size()));
  auto etag = Get(s.Port(), "/css/style.css")->Header("ETag");
  // Sending back the ETag gives 304. Range bytes=0-3 is inclusive, so it returns the stylesheet's
  // first 4 bytes with 206.
  EXPECT_EQ(Get(s.Port(), "/css/style.css", {"If-None-Match: " + etag})->status, 304);
  auto range = Get(s.Port(), "/css/style.css", {"Range: bytes=0-3"});
  EXPECT_EQ(range->status, 206);
  EXPECT_EQ(range->body, "body");
}

// The local server marks its page data-web="0", lists its addresses, and logs its start and stop
// with its address.
TEST_F(ServerTest, LocalServerRendersEmbeddedModeWithAddresses) {
  Server s = Start(false);
  auto index = Get(s.Port(), "/");
  ASSERT_TRUE(index);
  EXPECT_NE(index->body.find("data-web=\"0\""), std::string::npos);
  EXPECT_NE(index->body.find("<li>192.168.1.10</li><li>fe80::1</li>"), std::string::npos);
  EXPECT_TRUE(lines_->WaitFor("Start Web Server HTTP running at " + s.listener.Address()));
  s.handler->Close();
  EXPECT_TRUE(lines_->WaitFor("Stopped Web Server HTTP running at " + s.listener.Address()));
}

TEST_F(ServerTest, LocalServerAnswersOnlyItsOwnHost) {
  Server s = Start(false);
  const std::string own = "127.0.0.1:" + std::to_string(s.Port());
  struct Case {
    std::string host;
    int status;
  } cases[] = {
      {own, 200},
      {"attacker.example:" + std::to_string(s.Port()), 403},
      {"localhost:" + std::to_string(s.Port()), 403},
      {"127.0.0.1", 403},
      {"", 403},
  };
  for (const auto& c : cases) {
    std::string request = "GET /css/style.css HTTP/1.1\r\n";
    if (!c.host.empty()) request += "Host: " + c.host + "\r\n";
    request += "Connection: close\r\n\r\n";
    auto r = RawHttp(s.Port(), request);
    ASSERT_TRUE(r) << c.host;
    EXPECT_EQ(r->status, c.status) << c.host;
  }
  testing::WsClient::Options rebinding;
  rebinding.host = "attacker.example:" + std::to_string(s.Port());
  auto refused = testing::WsClient::Connect(s.Port(), rebinding);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "status 403");

  // The external server answers any Host.
  Server web = Start(true);
  auto r = RawHttp(web.Port(), "GET / HTTP/1.1\r\nHost: trel.example\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(ServerTest, HeaderLimitIsOneMebibyte) {
  Server s = Start(true);
  // Many fields of 1000 bytes each, up to `size` bytes of header in all.
  auto request = [&](size_t size) {
    std::string head = "GET /css/style.css HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    for (int i = 0; head.size() + 1010 < size; ++i) {
      head += "X-Pad" + std::to_string(i % 10000) + ": " + std::string(1000 - 8, 'a') + "\r\n";
    }
    return head + "\r\n";
  };
  // Just under 1 << 20 = 1048576 bytes passes, and 2000 bytes over gets 431.
  auto small = RawHttp(s.Port(), request((1 << 20) - 100));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->status, 200);
  auto large = RawHttp(s.Port(), request((1 << 20) + 2000));
  ASSERT_TRUE(large);
  EXPECT_EQ(large->status, 431);
  // One field larger than the parser can hold ends that connection only.
  auto huge_field = RawHttp(
      s.Port(), "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100000, 'b') + "\r\n\r\n");
  // The server may close without answering, so a status is checked only when one came back.
  if (huge_field) {
    EXPECT_NE(huge_field->status, 200);
  }
  // The server still answers after the oversized requests.
  EXPECT_EQ(Get(s.Port(), "/")->status, 200);
}

TEST_F(ServerTest, MalformedRequestsAreRefusedAndTheServerGoesOn) {
  Server s = Start(true);
  for (const char* bad : {"GARBAGE\r\n\r\n", "GET / HTTP/9.9\r\n\r\n", "GET /\r\n\r\n",
                          "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n"}) {
    // Each bad request may get either a 400 or no answer at all. Either way, the next request is
    // still served.
    auto r = RawHttp(s.Port(), bad);
    if (r) {
      EXPECT_EQ(r->status, 400) << bad;
    }
  }
  EXPECT_EQ(Get(s.Port(), "/")->status, 200);
}

// Closing the handler ends both web sockets and unregisters them from the product, even b, which
// never sent anything.
TEST_F(ServerTest, ClosingTheServerEndsItsWebSockets) {
  testing::FakeProduct product;
  ServerConfig config;
  config.host = &product;
  Server s = Start(true, config);
  auto a = testing::WsClient::Connect(s.Port());
  auto b = testing::WsClient::Connect(s.Port());
  ASSERT_TRUE(a && b);
  ASSERT_TRUE((*a)->Send("{\"Cmd\":\"x\"}"));
  ASSERT_TRUE((*a)->Read());  // registered by now
  s.handler->Close();
  EXPECT_TRUE(product.WaitUnregistered(2));
  EXPECT_EQ(s.handler->ConnectionCount(), 0u);
  auto ended = (*a)->Read();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().Text(), "closed 0");
  // The listener belongs to the test, and only after it is closed are new requests refused.
  s.listener.Close();  // its owner closes the listener after the server
  EXPECT_FALSE(Get(s.Port(), "/"));
}

// A handler that throws and a handler that returns an error both become 500. The report on stderr
// names the method and target, then the message.
TEST(Router, RecoveryLayerAnswers500AndReports) {
  Router router;
  router.Handle("GET", "/throws", [](const HttpRequest&) -> Result<HttpResponse> {
    throw std::runtime_error("boom");
  });
  router.Handle("GET", "/fails", [](const HttpRequest&) -> Result<HttpResponse> {
    return Fail(Error("doHTML: http code must be first argument"));
  });
  HttpRequest request;
  request.method = "GET";
  ::testing::internal::CaptureStderr();
  request.target = "/throws";
  EXPECT_EQ(router.Serve(request).status, 500);
  request.target = "/fails";
  EXPECT_EQ(router.Serve(request).status, 500);
  std::string report = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(report.find("[Recovery] panic recovered: GET /throws\nboom"), std::string::npos);
  EXPECT_NE(report.find("doHTML: http code must be first argument"), std::string::npos);
}

TEST(Listener, AddressesAndErrors) {
  // "[]:0" binds every address and reports itself as [::] with the chosen port.
  auto any = Listener::Listen("[]:0");
  ASSERT_TRUE(any) << any.error().Text();
  EXPECT_TRUE(any->Address().starts_with("[::]:")) << any->Address();
  // A second bind on that port fails with an error text that names the address and the system
  // message.
  auto busy = Listener::Listen("127.0.0.1:" + std::to_string(any->Port()));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().Text(), "listen tcp 127.0.0.1:" + std::to_string(any->Port()) +
                                     ": bind: Address already in use");
  EXPECT_FALSE(Listener::Listen("nonsense"));
  auto v6 = Listener::Listen("[::1]:0");
  // IPv6 loopback may be missing on the host, so it is checked only when listening works.
  if (v6) {
    EXPECT_TRUE(v6->Address().starts_with("[::1]:"));
  }
  // Moving out leaves the source closed, and closing the same listener twice is allowed.
  Listener moved = std::move(*any);
  EXPECT_FALSE(any->IsOpen());
  moved.Close();
  moved.Close();
  EXPECT_FALSE(moved.IsOpen());
}

}  // namespace
}  // namespace trel::web
