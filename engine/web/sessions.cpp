/*
 * Keeps the page sessions, keyed by random hex tokens. Create prunes idle sessions and, at
 * capacity, evicts the least recently used one that is not logged in. Process finds the session
 * under the table lock, runs the command under the session's own lock, then stores the login state
 * under the table lock again.
 */
#include "web/sessions.h"

#include <sodium.h>

namespace haldrin::web {
namespace {

std::string NewToken() {
  // sodium_init runs once, on the first token.
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  // 24 random bytes become 48 hex characters; hex holds 49 to fit the terminating NUL.
  unsigned char raw[24];
  randombytes_buf(raw, sizeof raw);
  char hex[sizeof raw * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  return hex;
}

}  // namespace

SessionTable::Session::Session(Instance& instance)
    : client(instance, protocol::Client::Kind::kWeb), used(std::chrono::steady_clock::now()) {}

std::string SessionTable::Create(Instance& instance) {
  // Built before taking mu_, so constructing the client never holds up other sessions.
  auto session = std::make_shared<Session>(instance);
  std::lock_guard lock(mu_);
  auto now = std::chrono::steady_clock::now();
  std::erase_if(sessions_, [&](const auto& kv) { return now - kv.second->used > kIdle; });
  if (sessions_.size() >= kMaxSessions) {
    auto oldest = sessions_.end();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      // logged_in reflects the state after the session's last finished command.
      if (it->second->logged_in) continue;
      if (oldest == sessions_.end() || it->second->used < oldest->second->used) oldest = it;
    }
    if (oldest == sessions_.end()) return "";
    sessions_.erase(oldest);
  }
  std::string token = NewToken();
  sessions_[token] = std::move(session);
  return token;
}

bool SessionTable::Process(const std::string& token, const std::string& request,
                           std::string* answer) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(token);
    if (it == sessions_.end()) return false;
    session = it->second;
    // Touched before the command runs, so a long command counts as activity from its start.
    session->used = std::chrono::steady_clock::now();
  }
  bool logged_in = false;
  {
    // The shared_ptr keeps the session alive even if Create erases it while this command runs.
    std::lock_guard run(session->mu);
    int changed = 0;
    *answer = session->client.Process(request, &changed);
    logged_in = session->client.LoggedIn();
  }
  // Create reads logged_in under mu_, so it is written under mu_ too.
  std::lock_guard lock(mu_);
  session->logged_in = logged_in;
  return true;
}

}  // namespace haldrin::web
