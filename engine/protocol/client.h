// A command client of one instance: takes one JSON request, answers JSON.
// Every request is an object with exactly one command member; every failure
// answers {"ERROR":{"message":text}}. Rights: clients the host creates hold
// every right; the instance's web page creates clients that start with the
// rights of a user who is not logged in and gain the administrator's rights
// by logging in ("_auth" "login"). The client remembers what it last
// answered to "get" and "change" so that "change" sends only differences.
// Thread contract: one control thread at a time per client; clients of one
// instance may run on different threads (the instance's lock serialises).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "protocol/access.h"
#include "protocol/accounts.h"

namespace haldrin {
class Instance;
}

namespace haldrin::protocol {

using nlohmann::json;

class Client {
 public:
  enum class Kind { kHost, kWeb };
  Client(Instance& instance, Kind kind);

  // The answer text; *changed is set to 1 when the command changed the
  // instance (settings, preset, name, accounts).
  std::string Process(const std::string& request, int* changed);

  // Logged into the administrator account that is still the current one
  // (takes the instance's lock).
  bool LoggedIn();
  Instance& instance() { return instance_; }

 private:
  bool LoggedInLocked() const;  // with the instance's lock held
  Access Rights();
  json Dispatch(const std::string& command, const json& value, bool& changed);
  json Auth(const json& value, bool& changed);
  json AuthInit(const json& arg, bool& changed);

  Instance& instance_;
  Kind kind_;
  // The administrator account this client logged into, as it was then (a
  // new set-up makes a new hash); guarded by the instance's lock.
  std::optional<AdminAccount> login_;
  json last_ = json::object();  // the tree as last answered to this client
};

}  // namespace haldrin::protocol
