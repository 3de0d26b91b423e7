// The instance's accounts: at most one administrator, whose password is kept
// only as an Argon2id hash (libsodium's encoded form), and the rights of a
// user who is not logged in.
// Thread contract: plain value; Hash/Verify are slow on purpose (tens of ms)
// and run on control threads.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "protocol/access.h"

namespace haldrin::protocol {

struct AdminAccount {
  std::string user;
  std::string hash;
  bool setup = true;
};

struct Accounts {
  std::optional<AdminAccount> admin;
  Access unlogged = Access::Parse("x");

  nlohmann::json ToJson() const;
  static Accounts FromJson(const nlohmann::json& j);
};

std::optional<std::string> HashPassword(const std::string& password);  // nullopt on failure
bool VerifyPassword(const std::string& hash, const std::string& password);
// True when `admin` exists, is `user` and has this password. A wrong or
// missing user is checked against a stand-in hash of the same cost, so the
// time taken does not tell which user names exist.
bool CheckLogin(const std::optional<AdminAccount>& admin, const std::string& user,
                const std::string& password);

}  // namespace haldrin::protocol
