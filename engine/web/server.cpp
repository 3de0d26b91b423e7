#include "web/server.h"

#include <httplib.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "instance.h"
#include "log.h"
#include "protocol/client.h"

namespace haldrin::web {
namespace {

constexpr size_t kMaxSessions = 32;
constexpr auto kSessionIdle = std::chrono::minutes(30);
constexpr size_t kMaxBody = 1 << 20;

struct Session {
  std::unique_ptr<protocol::Client> client;
  std::mutex mu;  // one request at a time per client
  std::chrono::steady_clock::time_point used;
};

struct Server {
  Instance* instance = nullptr;
  httplib::Server http;
  std::thread thread;
  std::shared_future<void> done;
  std::atomic<bool> serving{false};
  bool started = false;
  std::mutex sessions_mu;
  std::map<std::string, std::shared_ptr<Session>> sessions;
};

struct Registry {
  std::mutex mu;
  std::map<int64_t, std::shared_ptr<Server>> servers;
  std::list<std::shared_ptr<Server>> stopping;  // listener closed, thread not yet joined
  int64_t next_id = 1;
};

Registry& Servers() {
  static Registry* registry = new Registry();
  return *registry;
}

std::string NewToken() {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  unsigned char raw[24];
  randombytes_buf(raw, sizeof raw);
  char hex[sizeof raw * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  return hex;
}

void Json(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body, "application/json");
}

std::string NewSession(Server& s) {
  auto session = std::make_shared<Session>();
  session->client = std::make_unique<protocol::Client>(*s.instance, protocol::Client::Kind::kWeb);
  session->used = std::chrono::steady_clock::now();
  std::lock_guard lock(s.sessions_mu);
  auto now = std::chrono::steady_clock::now();
  std::erase_if(s.sessions, [&](const auto& kv) { return now - kv.second->used > kSessionIdle; });
  if (s.sessions.size() >= kMaxSessions) {
    auto oldest = s.sessions.begin();
    for (auto it = s.sessions.begin(); it != s.sessions.end(); ++it) {
      if (it->second->used < oldest->second->used) oldest = it;
    }
    s.sessions.erase(oldest);
  }
  std::string token = NewToken();
  s.sessions[token] = session;
  return token;
}

void Routes(const std::shared_ptr<Server>& server) {
  Server* s = server.get();
  // The library's default also sets SO_REUSEPORT, which would let a second
  // server share a port already in use; a taken port must fail instead.
  s->http.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  s->http.set_keep_alive_timeout(1);
  s->http.set_read_timeout(2, 0);
  s->http.set_write_timeout(2, 0);
  s->http.set_payload_max_length(kMaxBody);
  s->http.set_default_headers({{"X-Content-Type-Options", "nosniff"}, {"X-Frame-Options", "DENY"}});
  s->http.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_content(PageHtml(), "text/html; charset=utf-8");
  });
  s->http.Post("/api/session", [s](const httplib::Request&, httplib::Response& res) {
    if (s->instance == nullptr) return Json(res, 404, R"({"ERROR":{"message":"no instance"}})");
    Json(res, 200, nlohmann::json{{"token", NewSession(*s)}}.dump());
  });
  s->http.Post("/api/command", [s](const httplib::Request& req, httplib::Response& res) {
    std::shared_ptr<Session> session;
    {
      std::lock_guard lock(s->sessions_mu);
      auto it = s->sessions.find(req.get_header_value("X-Haldrin-Session"));
      if (it != s->sessions.end()) session = it->second;
    }
    if (!session) return Json(res, 401, R"({"ERROR":{"message":"unknown session"}})");
    std::lock_guard lock(session->mu);
    session->used = std::chrono::steady_clock::now();
    int changed = 0;
    Json(res, 200, session->client->Process(req.body, &changed));
  });
}

void Join(const std::shared_ptr<Server>& s) {
  if (s->thread.joinable()) s->thread.join();
}

}  // namespace

int64_t Start(uint32_t port, uint32_t option, Instance* instance, const std::string& address) {
  try {
    if (port > 65535) return -1;
    auto server = std::make_shared<Server>();
    server->instance = instance;
    Routes(server);
    std::string host = !address.empty()                  ? address
                       : (option & kOptionAllInterfaces) ? "0.0.0.0"
                                                         : "127.0.0.1";
    if (server->http.bind_to_port(host, static_cast<int>(port))) {
      server->started = true;
      server->serving = true;
      std::promise<void> finished;
      server->done = finished.get_future().share();
      Server* raw = server.get();
      server->thread = std::thread([raw, finished = std::move(finished)]() mutable {
        raw->http.listen_after_bind();
        raw->serving = false;
        finished.set_value();
      });
      // stop() is ignored until the listener runs: wait for it.
      for (int i = 0;
           i < 1000 && !server->http.is_running() &&
           server->done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready;
           ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      Log(TREL_LOG_INFO, "web page served on http://{}:{}/", host, port);
    } else {
      Log(TREL_LOG_ERROR, "web page: cannot listen on {}:{}", host, port);
    }
    Registry& r = Servers();
    std::lock_guard lock(r.mu);
    int64_t id = r.next_id++;
    r.servers[id] = server;
    return id;
  } catch (const std::exception& e) {
    Log(TREL_LOG_ERROR, "web page: {}", e.what());
    return -1;
  }
}

int Stop(int64_t id, uint32_t timeout_ms) {
  std::shared_ptr<Server> server;
  {
    Registry& r = Servers();
    std::lock_guard lock(r.mu);
    auto it = r.servers.find(id);
    if (it == r.servers.end()) return -1;
    server = it->second;
    r.servers.erase(it);
  }
  if (!server->started) return 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  do {
    server->http.stop();
    if (server->done.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) {
      Join(server);
      return 0;
    }
  } while (std::chrono::steady_clock::now() < deadline);
  Registry& r = Servers();
  std::lock_guard lock(r.mu);
  r.stopping.push_back(server);
  return 1;
}

int Status(int64_t id) {
  Registry& r = Servers();
  std::lock_guard lock(r.mu);
  auto it = r.servers.find(id);
  if (it == r.servers.end()) return 0;
  return (it->second->serving ? kStatusServing : 0) | (it->second->started ? kStatusStarted : 0);
}

void StopAllOf(Instance* instance) {
  std::vector<std::shared_ptr<Server>> mine;
  {
    Registry& r = Servers();
    std::lock_guard lock(r.mu);
    for (auto it = r.servers.begin(); it != r.servers.end();) {
      if (it->second->instance == instance) {
        mine.push_back(it->second);
        it = r.servers.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = r.stopping.begin(); it != r.stopping.end();) {
      if ((*it)->instance == instance) {
        mine.push_back(*it);
        it = r.stopping.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : mine) {
    if (!s->started) continue;
    while (s->done.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready)
      s->http.stop();
    Join(s);
  }
}

}  // namespace haldrin::web
