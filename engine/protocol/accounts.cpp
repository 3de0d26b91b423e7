/*
 * Stores the administrator account and the unlogged rights as JSON, and hashes and checks
 * passwords in libsodium's Argon2id string form. Hashing and verifying both initialise libsodium
 * once through SodiumReady, and CheckLogin runs one verification whether or not the user name
 * matches.
 */
#include "protocol/accounts.h"

#include <sodium.h>

namespace haldrin::protocol {
namespace {

// Argon2id with the interactive limits HashPassword uses, of a random
// password nobody knows.
constexpr const char* kStandInHash =
    "$argon2id$v=19$m=65536,t=2,p=1$LCcAvyt2oImYPR26YA9a7Q$"
    "jGY/DIF4eohlXlQlegzQydj4fzmy0QJut+ILmEy0bfM";

// sodium_init runs on the first call only; if it fails, every later hash and verify fails as well.
bool SodiumReady() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

nlohmann::json Accounts::ToJson() const {
  nlohmann::json j;
  if (admin) {
    j["admin"] = {{"user", admin->user}, {"hash", admin->hash}, {"setup", admin->setup}};
  } else {
    j["admin"] = nullptr;
  }
  j["unlogged_access"] = unlogged.String();
  return j;
}

// Anything missing or of the wrong type keeps the default: no administrator and unlogged rights
// "x". An admin entry with an empty hash is dropped, and a missing setup defaults to true.
Accounts Accounts::FromJson(const nlohmann::json& j) {
  Accounts a;
  if (!j.is_object()) return a;
  auto admin = j.find("admin");
  if (admin != j.end() && admin->is_object()) {
    AdminAccount account;
    account.user = admin->value("user", "");
    account.hash = admin->value("hash", "");
    account.setup = admin->value("setup", true);
    if (!account.hash.empty()) a.admin = account;
  }
  auto unlogged = j.find("unlogged_access");
  if (unlogged != j.end() && unlogged->is_string())
    a.unlogged = Access::Parse(unlogged->get<std::string>());
  return a;
}

std::optional<std::string> HashPassword(const std::string& password) {
  if (!SodiumReady()) return std::nullopt;
  // crypto_pwhash_STRBYTES holds the whole encoded string and its terminator; the string carries
  // the salt and limits, so verifying needs nothing else.
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str_alg(out, password.data(), password.size(),
                            crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return std::nullopt;
  }
  return std::string(out);
}

bool VerifyPassword(const std::string& hash, const std::string& password) {
  if (!SodiumReady() || hash.empty()) return false;
  return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

bool CheckLogin(const std::optional<AdminAccount>& admin, const std::string& user,
                const std::string& password) {
  bool known = admin && admin->user == user;
  // Both values are computed before they are combined, so && cannot skip the hashing work for an
  // unknown user.
  bool verified = VerifyPassword(known ? admin->hash : std::string(kStandInHash), password);
  return known && verified;
}

}  // namespace haldrin::protocol
