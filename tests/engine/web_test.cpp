// The instance's web page over real HTTP on ports the system chooses.
#include <arpa/inet.h>
#include <httplib.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/engine_library.h"

namespace engine_test {
namespace {

using nlohmann::json;

// A listening socket on a port the system picked; closing it frees the port.
class PortHolder {
 public:
  // Port 0 from the zeroed address lets the system pick a free loopback port, and getsockname
  // reads back which one it chose. The port stays reserved for as long as the socket stays open
  // and listening.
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
  // Sets fd_ to -1 after closing, so calling Release again, or the destructor after it, does
  // nothing.
  void Release() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The holder is destroyed on return, so the port is closed again by the time the caller gets the
// number, and the caller can bind it itself.
uint16_t FreePort() {
  PortHolder p;
  return p.port();
}

// A plain TCP connection to the page, for what httplib will not send: foreign
// Host headers, bodies on GET, headers a byte at a time.
class RawConnection {
 public:
  // If the connection fails, Close leaves fd_ at -1. Send then returns false, ReadStatus returns 0
  // and WaitClosed returns false.
  explicit RawConnection(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Close();
  }
  ~RawConnection() { Close(); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // Loops because send may take fewer bytes than offered. MSG_NOSIGNAL turns a write to a closed
  // peer into an error return instead of SIGPIPE. It returns false on any send error or on a
  // closed connection, and returns true for empty bytes only while the connection is open.
  bool Send(std::string_view bytes) {
    while (fd_ >= 0 && !bytes.empty()) {
      ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return fd_ >= 0;
  }
  // The status code of the next answer, 0 if the connection ends first.
  int ReadStatus(int timeout_ms = 10000) {
    // Reads until the blank line that ends the head. Each wait may last timeout_ms, so the total
    // can run longer than that. Anything received after the head in the same read is dropped.
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      char c[4096];
      if (!Readable(timeout_ms)) return 0;
      ssize_t n = recv(fd_, c, sizeof c, 0);
      if (n <= 0) return 0;
      head.append(c, static_cast<size_t>(n));
    }
    // "HTTP/1.1 413" is exactly 12 characters. atoi at offset 9 reads the three digits, so
    // "HTTP/1.1 413 Payload Too Large" gives 413.
    if (head.compare(0, 5, "HTTP/") != 0 || head.size() < 12) return 0;
    return std::atoi(head.c_str() + 9);
  }
  // True once the server has closed the connection, false at the time-out.
  bool WaitClosed(int timeout_ms) {
    // Pending data is read and thrown away. Only recv returning 0 or an error counts as closed.
    // With a time-out of 0, a connection that got a reply but is still open reports false.
    while (Readable(timeout_ms)) {
      char c[4096];
      if (recv(fd_, c, sizeof c, 0) <= 0) return true;
    }
    return false;
  }
  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  // False for a closed connection, a poll error, or no data within timeout_ms.
  bool Readable(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    return fd_ >= 0 && poll(&p, 1, timeout_ms) == 1;
  }
  int fd_ = -1;
};

// Headers go out in the order given, and no Host header is added unless one is passed.
// Content-Length is added only for a non-empty body, so a caller can announce a length of its own.
// For example, ("GET", "/", {{"Host","h"}}) gives "GET / HTTP/1.1\r\nHost: h\r\n\r\n".
std::string RawRequest(const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       const std::string& body = "") {
  std::string r = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& [k, v] : headers) r += k + ": " + v + "\r\n";
  if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

// Connections that send a request head one byte at a time, each byte once
// every server reply has been awaited for `pace_ms`, until stopped; the
// head never ends. Counts the connections the server has closed.
class SlowClients {
 public:
  // Every connection is made first, then each gets the first 10 bytes ("GET / HTTP") before the
  // thread starts. Run continues from byte 10 onward.
  SlowClients(uint16_t port, int count, int pace_ms) {
    for (int i = 0; i < count; ++i) clients_.push_back(std::make_unique<RawConnection>(port));
    head_ = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nX-Slow: ";
    for (auto& c : clients_) c->Send(head_.substr(0, 10));
    thread_ = std::thread([this, pace_ms] { Run(pace_ms); });
  }
  ~SlowClients() { Stop(); }
  // Stop can be called twice. stop_ is checked once per round, so join waits for at most about one
  // poll of pace_ms plus one round of sends.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // True once the server has closed every connection, false at the time-out.
  bool WaitAllClosed(int timeout_ms) {
    // The predicate reads closed_ under mu_, so it returns at once if every connection is already
    // closed. clients_ does not change after the constructor.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return closed_ == static_cast<int>(clients_.size()); });
  }

 private:
  // Each round polls the open connections for up to pace_ms, and returns earlier if any becomes
  // readable. Readable ones are drained with WaitClosed(0); those found closed are counted,
  // notified and dropped from the round. Every remaining connection then gets one more byte.
  void Run(int pace_ms) {
    std::vector<RawConnection*> open;
    for (auto& c : clients_) open.push_back(c.get());
    for (size_t sent = 10; !stop_; ++sent) {
      std::vector<pollfd> fds;
      for (RawConnection* c : open) fds.push_back({c->fd(), POLLIN, 0});
      if (poll(fds.data(), fds.size(), pace_ms) > 0) {
        std::vector<RawConnection*> still;
        for (size_t i = 0; i < open.size(); ++i) {
          if (fds[i].revents != 0 && open[i]->WaitClosed(0)) {
            std::lock_guard lock(mu_);
            ++closed_;
            cv_.notify_all();
          } else {
            still.push_back(open[i]);
          }
        }
        open.swap(still);
      }
      // Once head_ runs out, 'x' keeps lengthening the X-Slow header value, so no blank line ever
      // ends the head.
      char next = sent < head_.size() ? head_[sent] : 'x';
      for (RawConnection* c : open) c->Send(std::string_view(&next, 1));
    }
  }
  // Owned here. Run keeps raw pointers to these, which stay valid because the destructor joins the
  // thread before the members are destroyed.
  std::vector<std::unique_ptr<RawConnection>> clients_;
  std::string head_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_ and paired with cv_ for WaitAllClosed.
  int closed_ = 0;
  std::thread thread_;
};

// Each test gets a fresh directory and instance, plus a server for that instance on a newly chosen
// port with option 0.
class Web : public testing::Test {
 protected:
  void SetUp() override {
    port_ = FreePort();
    id_ = Lib().Webserver(port_, 0, inst_.get());
    ASSERT_NE(id_, -1);
    // The other tests check bits 1 and 2 of this status separately; here both must be set.
    ASSERT_EQ(Lib().Webserver_Status(id_), 3);  // serving, started
  }
  // Also runs after a failed SetUp assertion, when id_ may still be -1.
  void TearDown() override { Lib().Webserver_Stop(id_, 2000); }

  // Returns "" when there is no answer or a status other than 200. Each call uses a new client and
  // connection.
  std::string NewSession() {
    httplib::Client c("127.0.0.1", port_);
    auto r = c.Post("/api/session", "", "application/json");
    if (!r || r->status != 200) return "";
    return json::parse(r->body)["token"];
  }
  // If there is no answer, *status is left untouched and a made-up ERROR object is returned, so
  // the callers' contains("ERROR") checks still hold.
  json Command(const std::string& token, const json& request, int* status = nullptr) {
    httplib::Client c("127.0.0.1", port_);
    auto r =
        c.Post("/api/command", {{"X-Haldrin-Session", token}}, request.dump(), "application/json");
    if (!r) return json{{"ERROR", {{"message", "no answer"}}}};
    if (status != nullptr) *status = r->status;
    return json::parse(r->body);
  }
  // Sent straight to the instance rather than over HTTP, so it needs no page session. The admin /
  // pw-123 account is the one the login tests use.
  void SetUpAdmin() {
    json a = inst_.Send(json::parse(
        R"({"_auth":{"init":{"setup_account":{"user":"admin","secret_clear":"pw-123"},"setup_is_admin":true}}})"));
    ASSERT_FALSE(a.contains("ERROR")) << a.dump();
  }

  // Declared before inst_ so that the directory exists when inst_ is built from dir_.str().
  TempDir dir_;
  EngineInstance inst_{dir_.str(), "web"};
  uint16_t port_ = 0;
  int64_t id_ = -1;
};

// The page must be served and must refer to the command route its script calls.
TEST_F(Web, ServesThePage) {
  httplib::Client c("127.0.0.1", port_);
  auto r = c.Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_NE(r->body.find("VELDOR HALDRIN"), std::string::npos);
  EXPECT_NE(r->body.find("/api/command"), std::string::npos);
}

// A session that is not logged in may read meters and the preset list, load a preset and rename
// it. It may not change settings, the processor name, saves, exports or the unlogged rights.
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
  // Read through the instance itself: the preset rename took effect, and the refused mute never
  // applied.
  json host = inst_.Send(
      {{"get",
        {{"presetinfo", {{"name", nullptr}}}, {"settings", {{"general", {{"mute", nullptr}}}}}}}});
  EXPECT_EQ(host["get"]["presetinfo"]["name"], "Male - Warm");
  EXPECT_EQ(host["get"]["settings"]["general"]["mute"], false);
}

// Rights come only with the right password and belong only to the session that logged in; logout
// removes them.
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
  // Three replacements: another user, the same user with a new password, and null for no account.
  // Each round first restores admin / pw-123, then logs a new session in before replacing the
  // account.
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
    // After the replacement, the same token reports logged false and access "x", and a protected
    // set is refused.
    json status = Command(token, {{"_auth", {{"status", nullptr}}}})["_auth"]["status"];
    EXPECT_EQ(status["logged"], false) << account;
    EXPECT_EQ(status["access"], "x") << account;
    EXPECT_TRUE(Command(token, {{"set", {{"processorname", "taken"}}}}).contains("ERROR"))
        << account;
  }
}

// An unknown token gets status 401 and an ERROR body, not an unlogged session.
TEST_F(Web, UnknownSessionIsRefused) {
  int status = 0;
  json a = Command("forged", {{"get", nullptr}}, &status);
  EXPECT_EQ(status, 401);
  EXPECT_TRUE(a.contains("ERROR"));
}

// letters is what is set as the unlogged access; shown is what a new session's status then
// reports.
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
// The reported string can differ from the one set: "vxq" is reported as "xv", "s" as "xvws", and
// an empty string stays empty.
INSTANTIATE_TEST_SUITE_P(Letters, WebAccess,
                         testing::Values(AccessCase{"s", "xvws"}, AccessCase{"w", "xvw"},
                                         AccessCase{"x", "x"}, AccessCase{"S", "SAxvwsp"},
                                         AccessCase{"A-", "-"}, AccessCase{"vxq", "xv"},
                                         AccessCase{"", ""}));

// With "-" set, even a plain get from a new session is refused.
TEST_F(Web, DisabledUnloggedAccessReadsNothing) {
  inst_.Send({{"_auth", {{"init", {{"unlogged_access", "-"}}}}}});
  EXPECT_TRUE(Command(NewSession(), {{"get", nullptr}}).contains("ERROR"));
}

// The PortHolder keeps the port bound and listening, so the server cannot take it. The call still
// returns an id, but with both status bits clear, and stopping that id returns zero or more.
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

// Through the machine's outside address, option 0 must refuse the connection within the 1 s
// connect time-out, while option 1 must serve it. Loopback must work with both options.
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

// A second instance asking for a port the first one already serves gets an id with status 0, while
// the first keeps serving.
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

// A kept-alive connection is still open while the server stops. Stop must still return 0 within
// its 2000 ms, the id is then unknown, and the same port can be served again at once.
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

// With a null instance, the server still answers over HTTP, but the session route gives 404.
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

// ---- Clients that are slow or that send too much

TEST_F(Web, SlowConnectionsDoNotStarveANormalRequest) {
  // While 300 connections trickle bytes, a normal request must still get 200 within its 5 s read
  // time-out.
  SlowClients slow(port_, 300, 50);
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(5, 0);
  auto r = c.Get("/");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(Web, AHeadSentAByteAtATimeIsCutAtItsDeadline) {
  // Each byte comes well within any per-read time-out; only a deadline for
  // the whole head ends these connections.
  SlowClients slow(port_, 4, 50);
  // Four connections, each sending a byte every 50 ms; the server must close all of them within 30
  // s.
  EXPECT_TRUE(slow.WaitAllClosed(30000));
}

// Two servers on one instance. The first is stopped by id; the second is ended when the instance
// is destroyed. The slow clients on both must see every connection closed.
TEST(WebServer, StopAndExitReturnWhileClientsTrickle) {
  TempDir dir;
  auto inst = std::make_unique<EngineInstance>(dir.str(), "trickle");
  uint16_t stopped_port = FreePort();
  int64_t stopped = Lib().Webserver(stopped_port, 0, inst->get());
  uint16_t left_port = FreePort();
  Lib().Webserver(left_port, 0, inst->get());  // stopped by ExitProcess
  SlowClients on_stopped(stopped_port, 16, 50), on_left(left_port, 16, 50);
  EXPECT_EQ(Lib().Webserver_Stop(stopped, 2000), 0);
  inst.reset();
  EXPECT_TRUE(on_stopped.WaitAllClosed(10000));
  EXPECT_TRUE(on_left.WaitAllClosed(10000));
}

class WebBodyLimit : public Web, public testing::WithParamInterface<const char*> {};

// The same checks run for each method. An announced length of 300000000 must be refused before any
// body arrives. A chunked body must be refused once it passes 1 MiB. A small body must get some
// status other than 413.
TEST_P(WebBodyLimit, EveryMethodRefusesABodyOverOneMebibyte) {
  std::string method = GetParam();
  std::string host = "127.0.0.1:" + std::to_string(port_);
  RawConnection announced(port_);
  announced.Send(RawRequest(method, "/", {{"Host", host}, {"Content-Length", "300000000"}}));
  EXPECT_EQ(announced.ReadStatus(), 413);

  RawConnection chunked(port_);
  chunked.Send(
      RawRequest(method, "/api/command", {{"Host", host}, {"Transfer-Encoding", "chunked"}}));
  // The chunk size is hex: 10000 is 65536 bytes, so 17 chunks are 1114112 bytes, past 1048576. The
  // loop ends early if a send fails once the server closes.
  std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
  for (int i = 0; i < 17 && chunked.Send(chunk); ++i) {
  }
  EXPECT_EQ(chunked.ReadStatus(), 413);

  RawConnection small(port_);
  small.Send(RawRequest(method, "/", {{"Host", host}}, "a small body"));
  int status = small.ReadStatus();
  EXPECT_NE(status, 413);
  EXPECT_NE(status, 0);
}
INSTANTIATE_TEST_SUITE_P(Methods, WebBodyLimit,
                         testing::Values("GET", "HEAD", "OPTIONS", "POST", "PUT", "DELETE"));

// ---- Host and Origin: no other site reaches the page

struct OriginCase {
  // Used as the test name after CaseName rewrites it.
  const char* what;
  std::string host;    // "{port}" is the page's port, "{other}" another one
  std::string origin;  // empty: none sent
  bool served;
};

// Parameterized test names may hold only letters, digits and underscores, so "own address" becomes
// "own_address".
std::string CaseName(const testing::TestParamInfo<OriginCase>& info) {
  std::string name = info.param.what;
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

// Every occurrence of each key is replaced. port ^ 1 flips the lowest bit, so the other port
// always differs from the page's port: 8080 gives 8081, and 8081 gives 8080.
std::string WithPorts(std::string text, uint16_t port) {
  for (auto [key, value] : {std::pair{"{port}", port}, std::pair{"{other}", uint16_t(port ^ 1)}}) {
    for (size_t at; (at = text.find(key)) != std::string::npos;)
      text.replace(at, std::string_view(key).size(), std::to_string(value));
  }
  return text;
}

// Asks for the page and for a session; both must be served or both refused.
void ExpectServed(uint16_t port, const OriginCase& c) {
  // An empty host means no Host header is sent at all. The same headers go to both routes, each on
  // its own connection.
  std::vector<std::pair<std::string, std::string>> headers;
  if (!c.host.empty()) headers.emplace_back("Host", WithPorts(c.host, port));
  if (!c.origin.empty()) headers.emplace_back("Origin", WithPorts(c.origin, port));
  for (const char* route : {"GET /", "POST /api/session"}) {
    std::string_view r(route);
    RawConnection conn(port);
    // The route is split at its first space, so "POST /api/session" gives method "POST" and target
    // "/api/session".
    conn.Send(RawRequest(std::string(r.substr(0, r.find(' '))),
                         std::string(r.substr(r.find(' ') + 1)), headers));
    // Only the exact status counts: 200 when served, 403 when refused. No answer gives 0, which
    // fails either way.
    int status = conn.ReadStatus();
    if (c.served) {
      EXPECT_EQ(status, 200) << c.what << ", " << route;
    } else {
      EXPECT_EQ(status, 403) << c.what << ", " << route;
    }
  }
}

class WebOnLoopback : public Web, public testing::WithParamInterface<OriginCase> {};

TEST_P(WebOnLoopback, AnswersOnlyItsOwnAddressAndOrigin) { ExpectServed(port_, GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Cases, WebOnLoopback,
    testing::Values(
        OriginCase{"own address", "127.0.0.1:{port}", "", true},
        OriginCase{"localhost", "localhost:{port}", "", true},
        OriginCase{"own origin", "127.0.0.1:{port}", "http://127.0.0.1:{port}", true},
        OriginCase{"rebound name", "attacker.example:{port}", "http://attacker.example:{port}",
                   false},
        OriginCase{"rebound name without origin", "attacker.example:{port}", "", false},
        OriginCase{"another port", "127.0.0.1:{other}", "", false},
        OriginCase{"no port", "127.0.0.1", "", false}, OriginCase{"no host", "", "", false},
        OriginCase{"foreign origin", "127.0.0.1:{port}", "http://attacker.example", false},
        OriginCase{"origin on another port", "127.0.0.1:{port}", "http://127.0.0.1:{other}", false},
        OriginCase{"opaque origin", "127.0.0.1:{port}", "null", false},
        OriginCase{"other scheme", "127.0.0.1:{port}", "https://127.0.0.1:{port}", false}),
    CaseName);

// Its own instance and server, because these cases need option 1, which the fixture does not use.
class WebOnEveryInterface : public testing::TestWithParam<OriginCase> {};

// With option 1, any Host name or address is served, but an Origin must still match that Host and
// its port.
TEST_P(WebOnEveryInterface, AnswersAnyHostButNoForeignOrigin) {
  TempDir dir;
  EngineInstance inst(dir.str(), "lan");
  uint16_t port = FreePort();
  int64_t id = Lib().Webserver(port, 1, inst.get());
  ASSERT_EQ(Lib().Webserver_Status(id), 3);
  ExpectServed(port, GetParam());
  Lib().Webserver_Stop(id, 2000);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WebOnEveryInterface,
    testing::Values(OriginCase{"a name", "trel-box.local:{port}", "", true},
                    OriginCase{"a name and its origin", "trel-box.local:{port}",
                               "http://trel-box.local:{port}", true},
                    OriginCase{"an address and its origin", "192.0.2.7:{port}",
                               "http://192.0.2.7:{port}", true},
                    OriginCase{"foreign origin", "trel-box.local:{port}", "http://attacker.example",
                               false},
                    OriginCase{"origin on another port", "trel-box.local:{port}",
                               "http://trel-box.local:{other}", false}),
    CaseName);

// A valid session token does not help a request whose Origin is another site.
TEST_F(Web, ACommandFromAnotherSiteIsRefused) {
  std::string token = NewSession();
  RawConnection conn(port_);
  conn.Send(RawRequest("POST", "/api/command",
                       {{"Host", "127.0.0.1:" + std::to_string(port_)},
                        {"Origin", "http://attacker.example"},
                        {"X-Haldrin-Session", token}},
                       R"({"get":null})"));
  EXPECT_EQ(conn.ReadStatus(), 403);
}

// ---- Sessions: another site cannot create them nor push a login out

TEST_F(Web, CrossSiteSessionsAreRefusedAndNoLoginIsEvicted) {
  // The admin session logs in before the flood of cross-site requests, then must keep its full
  // rights.
  SetUpAdmin();
  std::string admin = NewSession();
  ASSERT_FALSE(
      Command(admin, {{"_auth", {{"login", {{"user", "admin"}, {"secret_clear", "pw-123"}}}}}})
          .contains("ERROR"));
  std::string host = "127.0.0.1:" + std::to_string(port_);
  for (int i = 0; i < 40; ++i) {
    RawConnection by_origin(port_), by_fetch_site(port_);
    // Two separate signs of another site are tested: an Origin header, and Sec-Fetch-Site
    // cross-site with no Origin at all.
    by_origin.Send(RawRequest("POST", "/api/session",
                              {{"Host", host}, {"Origin", "http://attacker.example"}}));
    by_fetch_site.Send(
        RawRequest("POST", "/api/session", {{"Host", host}, {"Sec-Fetch-Site", "cross-site"}}));
    ASSERT_EQ(by_origin.ReadStatus(), 403);
    ASSERT_EQ(by_fetch_site.ReadStatus(), 403);
  }
  // Sessions of this site beyond the table's size push out only sessions
  // that are not logged in.
  for (int i = 0; i < 40; ++i) ASSERT_FALSE(NewSession().empty());
  // Forty new same-site sessions may push older sessions out, but never the logged-in one, which
  // still reports "SAxvwsp".
  EXPECT_EQ(Command(admin, {{"_auth", {{"status", nullptr}}}})["_auth"]["status"]["access"],
            "SAxvwsp");
}

}  // namespace
}  // namespace engine_test
