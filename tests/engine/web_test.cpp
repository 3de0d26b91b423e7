// The instance's web page over real HTTP on ports the system chooses.
#include <arpa/inet.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "engine/engine_library.h"

namespace engine_test {
namespace {

using nlohmann::json;

// A listening socket on a port the system picked; closing it frees the port.
class PortHolder {
 public:
  PortHolder() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 1);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~PortHolder() { Release(); }
  void Release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

uint16_t FreePort() {
  PortHolder p;
  return p.port();
}

class Web : public testing::Test {
 protected:
  void SetUp() override {
    port_ = FreePort();
    id_ = Lib().Webserver(port_, 0, inst_.get());
    ASSERT_NE(id_, -1);
    ASSERT_EQ(Lib().Webserver_Status(id_), 3);  // serving, started
  }
  void TearDown() override { Lib().Webserver_Stop(id_, 2000); }

  std::string NewSession() {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Post("/api/session", "", "application/json");
    if (!r || r->status != 200) return "";
    return json::parse(r->body)["token"];
  }
  json Command(const std::string& token, const json& request, int* status = nullptr) {
    httplib::Client c("127.0.0.1", port_);
    auto r =
        c.Post("/api/command", {{"X-Haldrin-Session", token}}, request.dump(), "application/json");
    if (!r) return json{{"ERROR", {{"message", "no answer"}}}};
    if (status != nullptr) *status = r->status;
    return json::parse(r->body);
  }
  void SetUpAdmin() {
    json a = inst_.Send(json::parse(
        R"({"_auth":{"init":{"setup_account":{"user":"admin","secret_clear":"pw-123"},"setup_is_admin":true}}})"));
    ASSERT_FALSE(a.contains("ERROR")) << a.dump();
  }

  TempDir dir_;
  EngineInstance inst_{dir_.str(), "web"};
  uint16_t port_ = 0;
  int64_t id_ = -1;
};

TEST_F(Web, ServesThePage) {
  httplib::Client c("127.0.0.1", port_);
  auto r = c.Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("VELDOR HALDRIN"), std::string::npos);
  EXPECT_NE(r->body.find("/api/command"), std::string::npos);
}

TEST_F(Web, AUserWhoIsNotLoggedInMayLoadPresetsAndNothingElse) {
  std::string token = NewSession();
  ASSERT_FALSE(token.empty());
  json got = Command(token, {{"get", {{"vu", {{"in", nullptr}}}, {"presetlist", nullptr}}}});
  EXPECT_TRUE(got["get"]["vu"]["in"].contains("vu")) << got.dump();
  json set = Command(token, {{"set", {{"settings", {{"general", {{"mute", true}}}}}}}});
  ASSERT_TRUE(set.contains("ERROR"));
  EXPECT_NE(set["ERROR"]["message"].get<std::string>().find("access denied"), std::string::npos);
  EXPECT_TRUE(Command(token, {{"set", {{"processorname", "x"}}}}).contains("ERROR"));
  EXPECT_TRUE(Command(token, {{"save", "Mine"}}).contains("ERROR"));
  EXPECT_TRUE(Command(token, {{"export", "Noisy Room"}}).contains("ERROR"));
  EXPECT_TRUE(
      Command(token, {{"_auth", {{"init", {{"unlogged_access", "SAxvwsp"}}}}}}).contains("ERROR"));
  EXPECT_FALSE(Command(token, {{"load", "Noisy Room"}}).contains("ERROR"));
  EXPECT_FALSE(
      Command(token, {{"set", {{"presetinfo", {{"name", "Male - Warm"}}}}}}).contains("ERROR"));
  json host = inst_.Send(
      {{"get",
        {{"presetinfo", {{"name", nullptr}}}, {"settings", {{"general", {{"mute", nullptr}}}}}}}});
  EXPECT_EQ(host["get"]["presetinfo"]["name"], "Male - Warm");
  EXPECT_EQ(host["get"]["settings"]["general"]["mute"], false);
}

TEST_F(Web, LoginGivesTheAdministratorsRights) {
  SetUpAdmin();
  std::string token = NewSession();
  EXPECT_TRUE(
      Command(token, {{"_auth", {{"login", {{"user", "admin"}, {"secret_clear", "nope"}}}}}})
          .contains("ERROR"));
  EXPECT_TRUE(
      Command(token, {{"set", {{"settings", {{"general", {{"mute", true}}}}}}}}).contains("ERROR"));
  EXPECT_FALSE(
      Command(token, {{"_auth", {{"login", {{"user", "admin"}, {"secret_clear", "pw-123"}}}}}})
          .contains("ERROR"));
  EXPECT_EQ(Command(token, {{"_auth", {{"status", nullptr}}}})["_auth"]["status"]["access"],
            "SAxvwsp");
  EXPECT_FALSE(
      Command(token, {{"set", {{"settings", {{"general", {{"mute", true}}}}}}}}).contains("ERROR"));
  // another page session is still not logged in
  std::string other = NewSession();
  EXPECT_TRUE(Command(other, {{"set", {{"settings", {{"general", {{"mute", false}}}}}}}})
                  .contains("ERROR"));
  Command(token, {{"_auth", {{"logout", nullptr}}}});
  EXPECT_TRUE(Command(token, {{"set", {{"settings", {{"general", {{"mute", false}}}}}}}})
                  .contains("ERROR"));
}

// A login holds only while the account it logged into is the current one:
// another administrator, a new password or no password ends it.
TEST_F(Web, ReplacingTheAdministratorEndsItsLogins) {
  for (const char* account : {R"({"user":"other","secret_clear":"pw-456"})",
                              R"({"user":"admin","secret_clear":"pw-789"})", "null"}) {
    SetUpAdmin();
    std::string token = NewSession();
    json login =
        Command(token, {{"_auth", {{"login", {{"user", "admin"}, {"secret_clear", "pw-123"}}}}}});
    ASSERT_FALSE(login.contains("ERROR")) << login.dump();
    ASSERT_EQ(Command(token, {{"_auth", {{"status", nullptr}}}})["_auth"]["status"]["access"],
              "SAxvwsp");
    json a = inst_.SendText(std::string(R"({"_auth":{"init":{"setup_account":)") + account + "}}}");
    ASSERT_FALSE(a.contains("ERROR")) << a.dump();
    json status = Command(token, {{"_auth", {{"status", nullptr}}}})["_auth"]["status"];
    EXPECT_EQ(status["logged"], false) << account;
    EXPECT_EQ(status["access"], "x") << account;
    EXPECT_TRUE(Command(token, {{"set", {{"processorname", "taken"}}}}).contains("ERROR"))
        << account;
  }
}

TEST_F(Web, UnknownSessionIsRefused) {
  int status = 0;
  json a = Command("forged", {{"get", nullptr}}, &status);
  EXPECT_EQ(status, 401);
  EXPECT_TRUE(a.contains("ERROR"));
}

struct AccessCase {
  const char* letters;
  const char* shown;
};
class WebAccess : public Web, public testing::WithParamInterface<AccessCase> {};

TEST_P(WebAccess, UnloggedRightsAreMadeConsistent) {
  inst_.Send({{"_auth", {{"init", {{"unlogged_access", GetParam().letters}}}}}});
  std::string token = NewSession();
  EXPECT_EQ(Command(token, {{"_auth", {{"status", nullptr}}}})["_auth"]["status"]["access"],
            GetParam().shown);
}
INSTANTIATE_TEST_SUITE_P(Letters, WebAccess,
                         testing::Values(AccessCase{"s", "xvws"}, AccessCase{"w", "xvw"},
                                         AccessCase{"x", "x"}, AccessCase{"S", "SAxvwsp"},
                                         AccessCase{"A-", "-"}, AccessCase{"vxq", "xv"},
                                         AccessCase{"", ""}));

TEST_F(Web, DisabledUnloggedAccessReadsNothing) {
  inst_.Send({{"_auth", {{"init", {{"unlogged_access", "-"}}}}}});
  EXPECT_TRUE(Command(NewSession(), {{"get", nullptr}}).contains("ERROR"));
}

TEST(WebServer, PortInUseGivesAnIdThatDoesNotServe) {
  TempDir dir;
  EngineInstance inst(dir.str(), "busy");
  PortHolder taken;
  int64_t id = Lib().Webserver(taken.port(), 0, inst.get());
  ASSERT_NE(id, -1);
  EXPECT_EQ(Lib().Webserver_Status(id) & 1, 0);
  EXPECT_EQ(Lib().Webserver_Status(id) & 2, 0);
  EXPECT_GE(Lib().Webserver_Stop(id, 0), 0);
}

// The first IPv4 address of this machine that is not loopback, or "".
std::string OutsideAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if ((ntohl(a->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    found = text;
  }
  freeifaddrs(list);
  return found;
}

TEST(WebServer, ListensOnLoopbackUnlessOptionBitZero) {
  std::string outside = OutsideAddress();
  if (outside.empty()) GTEST_SKIP() << "no non-loopback interface";
  TempDir dir;
  EngineInstance inst(dir.str(), "iface");
  for (uint32_t option : {0u, 1u}) {
    uint16_t port = FreePort();
    int64_t id = Lib().Webserver(port, option, inst.get());
    httplib::Client c(outside, port);
    c.set_connection_timeout(1, 0);
    auto r = c.Get("/");
    EXPECT_EQ(static_cast<bool>(r), option == 1) << "option " << option;
    EXPECT_TRUE(httplib::Client("127.0.0.1", port).Get("/")) << "option " << option;
    Lib().Webserver_Stop(id, 2000);
  }
}

TEST(WebServer, APortServedByAnotherInstanceIsInUse) {
  TempDir dir;
  EngineInstance a(dir.str(), "first"), b(dir.str(), "second");
  uint16_t port = FreePort();
  int64_t first = Lib().Webserver(port, 0, a.get());
  int64_t second = Lib().Webserver(port, 0, b.get());
  EXPECT_EQ(Lib().Webserver_Status(first), 3);
  EXPECT_EQ(Lib().Webserver_Status(second), 0);
  Lib().Webserver_Stop(second, 0);
  Lib().Webserver_Stop(first, 2000);
}

TEST(WebServer, StopEndsWithinItsTimeoutAndFreesThePort) {
  TempDir dir;
  EngineInstance inst(dir.str(), "stop");
  uint16_t port = FreePort();
  int64_t id = Lib().Webserver(port, 0, inst.get());
  httplib::Client c("127.0.0.1", port);
  c.set_keep_alive(true);
  ASSERT_TRUE(c.Get("/"));  // a kept-alive connection is open
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(Lib().Webserver_Stop(id, 2000), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2000));
  EXPECT_EQ(Lib().Webserver_Status(id), 0);
  EXPECT_LT(Lib().Webserver_Stop(id, 0), 0);  // unknown id now
  int64_t again = Lib().Webserver(port, 0, inst.get());
  EXPECT_EQ(Lib().Webserver_Status(again) & 1, 1);
  // ExitProcess (in ~EngineInstance) stops the server still running
}

TEST(WebServer, ProcessLevelServerAnswersWithoutAnInstance) {
  uint16_t port = FreePort();
  int64_t id = Lib().Webserver_tcp2(port, 0, "127.0.0.1", 0, nullptr);
  ASSERT_NE(id, -1);
  httplib::Client c("127.0.0.1", port);
  auto r = c.Post("/api/session", "", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(Lib().Webserver_Stop(id, 2000), 0);
}

}  // namespace
}  // namespace engine_test
