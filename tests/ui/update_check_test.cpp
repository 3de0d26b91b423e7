// The update check against local test servers: one that answers, one that
// never does, one that trickles, one that floods, one that resets, a
// redirect, and cancellation.
#include "ui/update/update_check.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

namespace trel::update {
namespace {

using std::chrono::seconds;

// One record per sink callback: `kind` tells which callback fired, `silent` is the flag it carried
// (taken from `data.silent_mode` on success), `text` is filled only for errors and `data` only for
// success.
struct Outcome {
  enum Kind { kSuccess, kError, kCancel } kind;
  bool silent = false;
  std::string text;  // the error
  UpdateData data;
};

// Sink callbacks can append from any thread while the test thread waits, so `mu_` guards the list
// and `cv_` wakes `WaitFor`.
class RecordingSink : public UpdateSink {
 public:
  void OnUpdateSuccess(const UpdateData& data) override {
    Add({Outcome::kSuccess, data.silent_mode, "", data});
  }
  void OnUpdateError(bool silent, const std::string& text) override {
    Add({Outcome::kError, silent, text, {}});
  }
  void OnUpdateCancel(bool silent) override { Add({Outcome::kCancel, silent, "", {}}); }

  // The outcomes once there are `n` (fails after 60 s).
  std::vector<Outcome> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    // Returns a copy of every outcome so far, not only the n-th, so `WaitFor(1)[0]` is always the
    // first outcome even after more have arrived. On timeout the failed expectation is recorded
    // and the shorter list is returned.
    EXPECT_TRUE(cv_.wait_for(lock, seconds(60), [&] { return outcomes_.size() >= n; }));
    return outcomes_;
  }

 private:
  void Add(Outcome o) {
    std::lock_guard lock(mu_);
    outcomes_.push_back(std::move(o));
    // The waiter checks the count under `mu_`, so a notify that comes before it starts waiting is
    // not lost.
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Outcome> outcomes_;
};

// The update server: each path behaves in one way. Handlers that hold a
// request end when the test releases them.
class TestServer {
 public:
  TestServer() {
    // Records each request's body and Content-Type before replying, so tests can check what the
    // checker sent. The reply mixes key cases ("Version", "DESCRIPTION") and has an extra member
    // ("other"); the test at 520 expects these to land in the plain fields anyway.
    auto answer = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req.body);
        content_types_.push_back(req.get_header_value("Content-Type"));
      }
      res.set_content(
          R"({"Version":"2.1.0","DESCRIPTION":"Better","level":3,"wiki":"https://example.invalid/notes",)"
          R"("Download":"https://example.invalid/pkg","other":[1,2]})",
          "application/json");
    };
    // `/ok` answers both methods, so a request that follows the 302 from `/moved` reaches it
    // whichever method the client uses after the redirect.
    server_.Post("/ok", answer);
    server_.Get("/ok", answer);
    // An empty version with `silentmode` true: the case at 569 expects this flag to override the
    // check's own `false`.
    server_.Post("/none", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"version":"","silentmode":true})", "application/json");
    });
    // Status 200 with an empty body.
    server_.Post("/empty", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("", "application/json");
    });
    // A server error with an HTML page instead of JSON.
    server_.Post("/page", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("<html>oops</html>", "text/html");
    });
    server_.Post("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/ok", 302);
    });
    // Counts itself in `holding_` and blocks until `Release`, so a test can use `WaitHolding` to
    // know the request is in flight before it cancels.
    server_.Post("/hang", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      ++holding_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
      res.set_content("{}", "application/json");
    });
    // Sends one space about every second until released, so data keeps arriving but the answer
    // never completes. Returning false once released ends the stream.
    server_.Post("/trickle", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [this](size_t, httplib::DataSink& sink) {
        std::unique_lock lock(mu_);
        if (cv_.wait_for(lock, seconds(1), [&] { return released_; })) return false;
        lock.unlock();
        return sink.write(" ", 1);
      });
    });
    // Streams 64 KiB chunks until 100 MiB (1600 chunks) have gone. `sent` lives in a `shared_ptr`
    // so each response has its own counter that survives copies of the provider.
    server_.Post("/flood", [](const httplib::Request&, httplib::Response& res) {
      auto sent = std::make_shared<size_t>(0);
      res.set_chunked_content_provider("application/json", [sent](size_t, httplib::DataSink& sink) {
        static const std::string chunk(64 * 1024, ' ');
        if (*sent >= 100u * 1024 * 1024) {
          sink.done();
          return true;
        }
        *sent += chunk.size();
        return sink.write(chunk.data(), chunk.size());
      });
    });
    // Binding on the constructing thread means the port is known and connections can queue before
    // the accept loop starts on `thread_`.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~TestServer() {
    // Releases first so no `/hang` or `/trickle` handler stays blocked on `cv_` while the server
    // stops and the thread is joined.
    Release();
    // A stop before the accept loop runs would be lost.
    while (!server_.is_running()) std::this_thread::yield();
    server_.stop();
    thread_.join();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  void WaitHolding(int n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, seconds(30), [&] { return holding_ >= n; }));
  }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  std::vector<std::string> ContentTypes() {
    std::lock_guard lock(mu_);
    return content_types_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int holding_ = 0;
  std::vector<std::string> requests_;
  std::vector<std::string> content_types_;
};

// A server that accepts, reads the request and resets the connection.
class ResettingServer {
 public:
  // Serves a single connection: it reads the request, then closes with a zero linger so the client
  // sees a reset rather than an orderly end.
  ResettingServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    // The socket was bound to port 0, so `getsockname` reads back the port the kernel chose.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      const int client = accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      char buf[4096];
      (void)!read(client, buf, sizeof buf);
      linger reset{1, 0};
      setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      close(client);
    });
  }
  ~ResettingServer() {
    // Shutting down the listening socket makes a still-blocked `accept` fail on Linux, so the
    // thread returns at 479 and can be joined even when no client came.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// With an empty server address, `Check` and `Cancel` fail right away with `kMissingServer`, and no
// sink callback is expected.
TEST(UpdateCheck, WithoutAServerEveryCheckFailsAtOnce) {
  RecordingSink sink;
  UpdateChecker checker("", "HALDRIN TREL", "2.0.0", sink);
  auto id = checker.Check(false);
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().Is(kMissingServer));
  EXPECT_EQ(id.error().Text(), "Unable to check for update.<br>Missing VELDOR_UPDATE_INFO_SERVER");
  auto cancelled = checker.Cancel(0);
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(kMissingServer));
}

// Identifiers start at 0 and count up per check (0, 1, 2). `value_or(99)` turns a failed check
// into a mismatch. The answer has no silentmode member, so the `true` passed to `Check` is kept.
TEST(UpdateCheck, AnAnswerReachesTheSinkWithTheRequestAsSent) {
  TestServer server;
  RecordingSink sink;
  {
    UpdateChecker checker(server.Url("/ok"), "HALDRIN TREL", "2.0.0", sink);
    EXPECT_EQ(checker.Check(true).value_or(99), 0u);
    std::vector<Outcome> got = sink.WaitFor(1);
    ASSERT_EQ(got[0].kind, Outcome::kSuccess) << got[0].text;
    EXPECT_EQ(got[0].data.version, "2.1.0");
    EXPECT_EQ(got[0].data.description, "Better");
    EXPECT_EQ(got[0].data.level, 3);
    EXPECT_EQ(got[0].data.wiki, "https://example.invalid/notes");
    EXPECT_EQ(got[0].data.download, "https://example.invalid/pkg");
    EXPECT_TRUE(got[0].data.silent_mode);  // preset from the check, kept
    ASSERT_EQ(server.Requests().size(), 1u);
    auto body = nlohmann::json::parse(server.Requests()[0]);
    EXPECT_EQ(body, (nlohmann::json{{"product", "HALDRIN TREL"},
                                    {"version", "2.0.0"},
                                    {"os", "linux"},
                                    {"arch", MachineArch()}}));
    EXPECT_EQ(server.ContentTypes()[0], "application/json");
    EXPECT_EQ(checker.Check(false).value_or(99), 1u);
    EXPECT_EQ(checker.Check(false).value_or(99), 2u);
    // Waits for all three outcomes so that no check is still running when the block ends and
    // destroys the checker.
    sink.WaitFor(3);
  }
  // The serialized form uses lowercase keys and drops members the answer carried beyond these six,
  // such as "other".
  auto json = nlohmann::json::parse(UpdateDataJson(sink.WaitFor(1)[0].data));
  EXPECT_EQ(json, (nlohmann::json{{"version", "2.1.0"},
                                  {"description", "Better"},
                                  {"level", 3},
                                  {"wiki", "https://example.invalid/notes"},
                                  {"download", "https://example.invalid/pkg"},
                                  {"silentmode", true}}));
}

// Each case gets a fresh sink and checker, so `WaitFor(1)[0]` is that case's outcome. An empty
// expected text always matches, since `find("")` returns 0.
TEST(UpdateCheck, EveryOutcomeOfAServerReachesTheSink) {
  TestServer server;
  struct Case {
    std::string path;
    Outcome::Kind kind;
    std::string text;  // part of the error
  };
  const std::vector<Case> cases = {
      {"/none", Outcome::kSuccess, ""},
      {"/moved", Outcome::kSuccess, ""},
      {"/empty", Outcome::kError, std::string(kEmptyAnswer.text)},
      {"/page", Outcome::kError, std::string(kInvalidAnswer.text)},
      {"/flood", Outcome::kError, std::string(kAnswerTooLarge.text)},
  };
  for (const Case& c : cases) {
    RecordingSink sink;
    UpdateChecker checker(server.Url(c.path), "HALDRIN TREL", "2.0.0", sink);
    ASSERT_TRUE(checker.Check(false));
    Outcome got = sink.WaitFor(1)[0];
    EXPECT_EQ(got.kind, c.kind) << c.path << ": " << got.text;
    EXPECT_NE(got.text.find(c.text), std::string::npos) << c.path << ": " << got.text;
    if (c.path == "/none") {
      EXPECT_EQ(got.data.version, "");
      EXPECT_TRUE(got.data.silent_mode);  // the answer's member wins
    }
    if (c.path == "/moved") {
      EXPECT_EQ(got.data.version, "2.1.0");
    }
  }
  // A reset connection only has to produce some error text; its wording is not checked.
  ResettingServer reset;
  RecordingSink sink;
  UpdateChecker checker(reset.Url(), "HALDRIN TREL", "2.0.0", sink);
  ASSERT_TRUE(checker.Check(false));
  Outcome got = sink.WaitFor(1)[0];
  EXPECT_EQ(got.kind, Outcome::kError);
  EXPECT_FALSE(got.text.empty());
}

// Both checks run at once. The 9.5 s lower bound shows neither ended early, and `/trickle`, which
// keeps sending bytes, shows the limit covers the whole exchange rather than only idle time.
TEST(UpdateCheck, SilentAndTricklingServersEndAtTheTimeLimit) {
  TestServer server;
  RecordingSink hang_sink;
  RecordingSink trickle_sink;
  UpdateChecker hang(server.Url("/hang"), "HALDRIN TREL", "2.0.0", hang_sink);
  UpdateChecker trickle(server.Url("/trickle"), "HALDRIN TREL", "2.0.0", trickle_sink);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(hang.Check(true));
  ASSERT_TRUE(trickle.Check(false));
  for (RecordingSink* sink : {&hang_sink, &trickle_sink}) {
    Outcome got = sink->WaitFor(1)[0];
    EXPECT_EQ(got.kind, Outcome::kError);
    EXPECT_NE(got.text.find("timed out"), std::string::npos) << got.text;
  }
  // The silent flag given to `Check(true)` is carried through to the error callback.
  EXPECT_TRUE(hang_sink.WaitFor(1)[0].silent);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(9500));
}

TEST(UpdateCheck, ACancelAbortsTheTransferAndACleanedIdentifierCancelsNothing) {
  TestServer server;
  RecordingSink sink;
  UpdateChecker checker(server.Url("/hang"), "HALDRIN TREL", "2.0.0", sink);
  auto id = checker.Check(true);
  ASSERT_TRUE(id);
  // Cancels only after the server holds the request, so the cancel hits a transfer in flight.
  server.WaitHolding(1);
  EXPECT_EQ(checker.Cancel(*id).value_or(false), true);
  Outcome got = sink.WaitFor(1)[0];
  EXPECT_EQ(got.kind, Outcome::kCancel);
  EXPECT_TRUE(got.silent);
  // `Cancel` keeps returning true while the identifier is registered, even after its outcome was
  // delivered. After `Clean` it returns false, as for an identifier never issued.
  EXPECT_EQ(checker.Cancel(*id).value_or(false), true);  // still registered: harmless
  EXPECT_TRUE(checker.Clean(*id));
  auto again = checker.Cancel(*id);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_FALSE(checker.Cancel(12345).value_or(true));

  // Close cancels what still runs and waits for it.
  ASSERT_TRUE(checker.Check(false));
  // `holding_` counts every held request, so 2 means the second check has reached the server.
  server.WaitHolding(2);
  checker.Close();
  EXPECT_EQ(sink.WaitFor(2)[1].kind, Outcome::kCancel);
  // Once closed, the checker refuses new checks.
  EXPECT_FALSE(checker.Check(false));
}

}  // namespace
}  // namespace trel::update
