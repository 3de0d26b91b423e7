/*
 * Holds the parameters record behind mu_ and mirrors it to a registry key through
 * winregistry::Load and Save. Every setter replaces the record, saves it, and then announces the
 * change through a hook kept behind its own lock. The Locked helpers expect mu_ to be held
 * already, and the public methods take it around them.
 */
#include "config/parameters/parameters_manager.h"

#include <cstdio>

#include "config/crypto/digest.h"
#include "config/crypto/password_cipher.h"
#include "config/crypto/password_keys.h"
#include "config/winregistry/winregistry.h"

namespace trel::parameters {

std::string ParametersKeyPath(std::string_view product) {
  return "SOFTWARE\\VELDOR\\" + std::string(product) + ".asio\\parameters";
}

ParametersManager::ParametersManager(std::string product) : product_(std::move(product)) {}

std::unique_ptr<ParametersManager> ParametersManager::NewParametersManager(std::string product) {
  std::unique_ptr<ParametersManager> m(new ParametersManager(std::move(product)));
  (void)crypto::InstallationKeys();
  const std::string path = ParametersKeyPath(m->product_);
  // The lock is taken even on the new object because LoadLocked requires mu_ to be held. An open
  // error other than kNotFound creates no key, so reg_key_ stays closed and later saves fail with
  // kSaveFailed.
  std::lock_guard lock(m->mu_);
  auto key = registry::Key::Open(registry::Hive::kCurrentUser, path, registry::kReadWrite);
  if (key) {
    m->reg_key_ = std::move(*key);
    (void)m->LoadLocked();
  } else if (key.error().Is(registry::kNotFound)) {
    // A freshly created key holds no record, so no load runs and IsInstalled stays false.
    auto created = registry::Key::Create(registry::Hive::kCurrentUser, path, registry::kReadWrite);
    if (created) {
      m->reg_key_ = std::move(*created);
    } else {
      std::fprintf(stderr, "Faile to create key %s\n", created.error().Text().c_str());
    }
  }
  return m;
}

Status ParametersManager::LoadLocked() {
  if (!reg_key_.IsOpen()) return Fail(kLoadFailed);
  if (!winregistry::Load(reg_key_, "", parameters_)) return Fail(kLoadFailed);
  // IsInstalled is not stored (its field is tagged "-"), so it is derived here: it is true only
  // after a successful load from an existing key.
  parameters_.IsInstalled = true;
  return Ok();
}

Status ParametersManager::SaveLocked() const {
  if (!reg_key_.IsOpen()) return Fail(kSaveFailed);
  if (!winregistry::Save(reg_key_, "", parameters_)) return Fail(kSaveFailed);
  return Ok();
}

Status ParametersManager::Load() {
  std::lock_guard lock(mu_);
  return LoadLocked();
}

Status ParametersManager::Save() {
  std::lock_guard lock(mu_);
  return SaveLocked();
}

bool ParametersManager::HasKey() const {
  std::lock_guard lock(mu_);
  return reg_key_.IsOpen();
}

Parameters ParametersManager::GetAllParameters() const {
  std::lock_guard lock(mu_);
  return parameters_;
}

Status ParametersManager::SetAllParameters(const Parameters& next) {
  Status saved;
  {
    std::lock_guard lock(mu_);
    // The record is assigned before saving, so a failed save still leaves the new record in
    // memory. The hook runs only after the lock is released, because a hook waiting on a loop that
    // calls GetAllParameters would otherwise block on mu_.
    parameters_ = next;
    saved = SaveLocked();
  }
  AnnounceChange();
  return saved;
}

WebParameters ParametersManager::GetAllWebParameters() const {
  return ToWebParameters(GetAllParameters());
}

Status ParametersManager::SetAllWebParameters(const WebParameters& web) {
  Status saved;
  {
    std::lock_guard lock(mu_);
    // Copying the current record under the same lock keeps a concurrent set from slipping in
    // between the read and the replace.
    Parameters next = parameters_;
    if (!web.AdminPassword.IsPlaceholder()) next.AdminPassword = web.AdminPassword.Encrypted();
    if (!web.SSLPrivate.IsPlaceholder()) next.SSLPrivate = web.SSLPrivate.Encrypted();
    next.SSLCertificate = web.SSLCertificate;
    next.IsInstalled = web.IsInstalled;
    next.ShowStats = web.ShowStats;
    next.StartupCheckUpdate = web.StartupCheckUpdate;
    parameters_ = std::move(next);
    saved = SaveLocked();
  }
  AnnounceChange();
  return saved;
}

Status ParametersManager::CheckAdmin(std::string_view password) const {
  const std::string stored = GetAllParameters().AdminPassword;
  std::string candidate;
  // A stored text that decrypts is compared with the freshly encrypted candidate. A text the
  // cipher reports as kNotEncrypted is checked as a legacy digest, and any other cipher error is
  // returned.
  if (auto plain = crypto::Decrypt(stored); plain) {
    auto encrypted = crypto::Encrypt(password);
    if (!encrypted) return Fail(encrypted.error());
    candidate = std::move(*encrypted);
  } else if (plain.error().Is(crypto::kNotEncrypted)) {
    candidate = crypto::Md5Hex(password);  // an older installation's digest
  } else {
    return Fail(plain.error());
  }
  if (!crypto::EqualSecrets(candidate, stored)) return Fail(kInvalidAdminPassword);
  return Ok();
}

void ParametersManager::SetDoUpdateParam(std::function<void()> hook) {
  std::lock_guard lock(hook_mu_);
  do_update_param_ = std::move(hook);
}

void ParametersManager::AnnounceChange() const {
  std::function<void()> hook;
  {
    std::lock_guard lock(hook_mu_);
    // The hook is copied under hook_mu_ and called outside it, so SetDoUpdateParam never waits for
    // a running hook, and replacing the hook cannot destroy the one being called.
    hook = do_update_param_;
  }
  if (hook) hook();
}

}  // namespace trel::parameters
