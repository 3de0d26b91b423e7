/*
 * Runs the instance's web page servers. Start builds a Server (its instance, site rule, session
 * table and HTTP listener), files it under a new id in a process-wide Registry, and sends every
 * request through Handle. Handle applies the site check first and then routes to the page,
 * NewSession or Command. The listener's callback holds a raw pointer to its Server, so the
 * Registry must keep a shared_ptr to it until the listener has finished. That pointer sits in
 * servers, then in stopping if Stop times out, until StopAllOf joins the listener.
 */
#include "web/server.h"

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "instance.h"
#include "log.h"
#include "web/http_service.h"
#include "web/sessions.h"
#include "web/site_check.h"

namespace haldrin::web {
namespace {

struct Server {
  Instance* instance = nullptr;
  // Starts with the requested port and is overwritten with the listener's port() once bound, so
  // Host checks compare against the port actually in use.
  SiteRule site;
  SessionTable sessions;
  std::unique_ptr<HttpService> http;  // null when the port could not be bound
};

struct Registry {
  std::mutex mu;
  std::map<int64_t, std::shared_ptr<Server>> servers;
  // Keeps a Server whose Stop timed out alive, because a handler still running dereferences its
  // raw pointer; StopAllOf joins and releases these.
  std::list<std::shared_ptr<Server>> stopping;  // closed, a request still running
  int64_t next_id = 1;
};

Registry& Servers() {
  // Never deleted, so no static destructor tears the table down at exit.
  static Registry* registry = new Registry();
  return *registry;
}

HttpResponse Json(int status, std::string body) {
  return HttpResponse{status, "application/json", std::move(body), {{"Cache-Control", "no-store"}}};
}

HttpResponse Error(int status, const std::string& message) {
  return Json(status, nlohmann::json{{"ERROR", {{"message", message}}}}.dump());
}

HttpResponse Page() {
  return HttpResponse{200, "text/html; charset=utf-8", PageHtml(), {{"Cache-Control", "no-store"}}};
}

HttpResponse NewSession(Server& s) {
  if (s.instance == nullptr) return Error(404, "no instance");
  std::string token = s.sessions.Create(*s.instance);
  // Create returns an empty token only when every place holds a logged-in session.
  if (token.empty()) return Error(503, "too many sessions");
  return Json(200, nlohmann::json{{"token", token}}.dump());
}

HttpResponse Command(Server& s, const HttpRequest& request) {
  std::string answer;
  // A token not in the table (never issued, idle-expired or pushed out) gives 401; a known
  // session's answer is passed on with 200, whatever it contains.
  if (!s.sessions.Process(request.Header("X-Haldrin-Session"), request.body, &answer)) {
    return Error(401, "unknown session");
  }
  return Json(200, std::move(answer));
}

//   GET  /               the page
//   POST /api/session    -> {"token":...}
//   POST /api/command    header X-Haldrin-Session, body: one JSON request
HttpResponse Handle(Server& s, const HttpRequest& request) {
  // Only /api/ targets get the Sec-Fetch-Site check inside RefusalOf.
  bool api = request.target.starts_with("/api/");
  // Refusal comes before routing, so a refused request gets 403 even for a path that would be 404.
  if (auto refused = RefusalOf(request, s.site, api)) return Error(403, "refused: " + *refused);
  const std::string& m = request.method;
  if (request.target == "/") {
    if (m == "GET" || m == "HEAD") return Page();
    return HttpResponse{405, "", "", {{"Allow", "GET, HEAD"}}};
  }
  if (request.target == "/api/session" || request.target == "/api/command") {
    if (m != "POST") return HttpResponse{405, "", "", {{"Allow", "POST"}}};
    return request.target == "/api/session" ? NewSession(s) : Command(s, request);
  }
  return HttpResponse{404, "", "", {}};
}

}  // namespace

// Returns -1 only for a port above 65535 or an exception. A failed bind still registers an id,
// whose Status is then 0.
int64_t Start(uint32_t port, uint32_t option, Instance* instance, const std::string& address) {
  try {
    if (port > 65535) return -1;
    auto server = std::make_shared<Server>();
    server->instance = instance;
    std::string host = !address.empty()                  ? address
                       : (option & kOptionAllInterfaces) ? "0.0.0.0"
                                                         : "127.0.0.1";
    server->site = SiteRule{IsLoopbackAddress(host), host, static_cast<uint16_t>(port)};
    // Capturing a shared_ptr instead would form a cycle (Server owns http, which owns the
    // callback), so the Registry alone owns the Server.
    Server* raw = server.get();
    std::string error;
    server->http = HttpService::Listen(
        host, static_cast<uint16_t>(port),
        [raw](const HttpRequest& request) { return Handle(*raw, request); }, &error);
    if (server->http) {
      server->site.port = server->http->port();
      server->http->Serve();
      Log(TREL_LOG_INFO, "web page served on http://{}:{}/", host, server->site.port);
    } else {
      Log(TREL_LOG_ERROR, "web page: cannot listen on {}:{}: {}", host, port, error);
    }
    // The id is assigned after Serve, so requests may already run before Start returns; they use
    // only the Server, not the id.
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

// The entry is erased before stopping, so a second Stop returns -1 and Status returns 0 at once. A
// server that never bound returns 0.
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
  if (!server->http || server->http->Stop(std::chrono::milliseconds(timeout_ms))) return 0;
  Registry& r = Servers();
  std::lock_guard lock(r.mu);
  r.stopping.push_back(server);
  return 1;
}

int Status(int64_t id) {
  Registry& r = Servers();
  std::lock_guard lock(r.mu);
  auto it = r.servers.find(id);
  if (it == r.servers.end() || !it->second->http) return 0;
  // With a listener, kStatusStarted is always set: 3 means started and serving, 2 means started
  // but not serving.
  return (it->second->http->serving() ? kStatusServing : 0) | kStatusStarted;
}

// Servers are collected from both tables under the lock, then joined outside it, so other control
// calls are not held up by the waits.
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
  // Only handlers still running are waited for: clients cannot delay this.
  for (auto& s : mine) {
    if (s->http) s->http->Join();
  }
}

}  // namespace haldrin::web
