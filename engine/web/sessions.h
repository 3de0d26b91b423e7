// The page's sessions: one token per page load, each with its own command
// client and so its own login. The table has a fixed size; a new session
// takes the place of one that has been idle too long, else of the least
// recently used one that is not logged in. A logged-in session is never
// pushed out to make room: when all are logged in, the new one is refused.
// Thread contract: any server thread. The table's lock is never held while
// a command runs; a session runs one command at a time.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "protocol/client.h"

namespace haldrin {
class Instance;
}

namespace haldrin::web {

class SessionTable {
 public:
  static constexpr size_t kMaxSessions = 32;
  static constexpr auto kIdle = std::chrono::minutes(30);

  // The new session's token, or "" when every place holds a login.
  std::string Create(Instance& instance);
  // Runs one request on the session's client; false for an unknown token.
  bool Process(const std::string& token, const std::string& request, std::string* answer);

 private:
  struct Session {
    explicit Session(Instance& instance);
    protocol::Client client;
    std::mutex mu;                               // one command at a time
    std::chrono::steady_clock::time_point used;  // guarded by the table's mu_
    bool logged_in = false;                      // as after its last command; mu_
  };

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
};

}  // namespace haldrin::web
