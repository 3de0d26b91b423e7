// The one owner of the application parameters: keeps the record in the
// registry key HKEY_CURRENT_USER\SOFTWARE\VELDOR\<product>.asio\parameters
// through the record mapper, gives the page a copy with hidden secrets,
// takes changes from the page, checks the administrator password, and
// announces every change through the DoUpdateParam hook.
//
//   auto params = ParametersManager::NewParametersManager(info.GetShortName());
//   params->SetDoUpdateParam([queue] { queue->Send({}); });  // the device loop's source
//
// Errors: kLoadFailed, kSaveFailed (also whenever the key could be neither
// opened nor created: the record then lives in memory only),
// kInvalidAdminPassword; CheckAdmin passes on the cipher's errors other
// than kNotEncrypted.
// Thread contract: any control thread (window bindings, web-server tasks,
// the device loop). The record and the key are guarded by one lock; every
// set replaces the whole record. A set calls the DoUpdateParam hook after
// the new record is in place and without holding the lock, so the hook may
// wait for the device loop, and the loop may read the parameters; a set
// must therefore not be called from the thread that receives the hook's
// message.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/parameters/parameters.h"
#include "platform/registry/registry.h"

namespace trel::parameters {

inline constexpr Sentinel kLoadFailed{"failed to laod configuration in registry"};
inline constexpr Sentinel kSaveFailed{"failed to save configuration in registry"};
inline constexpr Sentinel kInvalidAdminPassword{"invalid admin password"};

// "SOFTWARE\VELDOR\<product>.asio\parameters".
std::string ParametersKeyPath(std::string_view product);

class ParametersManager {
 public:
  // Opens (or, on first start, creates) the key and loads the record;
  // without a key the defaults stand. Also makes sure the installation's
  // password keys exist (a refused key file is logged here, at start).
  static std::unique_ptr<ParametersManager> NewParametersManager(std::string product);

  ParametersManager(const ParametersManager&) = delete;
  ParametersManager& operator=(const ParametersManager&) = delete;

  // Loads the record from the key; fields already read keep their values
  // on failure. Success sets IsInstalled.
  Status Load();
  Status Save();

  Parameters GetAllParameters() const;
  // Replaces the record, saves it, then calls the hook (also when the save
  // failed: the record in memory has changed).
  Status SetAllParameters(const Parameters& next);

  WebParameters GetAllWebParameters() const;
  // A secret that is the placeholder keeps the stored one; any other value
  // (already encrypted, or empty to clear it) replaces it. The other fields
  // are taken from `web`. Merge and replace are one step under the lock.
  Status SetAllWebParameters(const WebParameters& web);

  // Success when `password` is the administrator password; with none set,
  // only the empty password passes. A stored legacy MD5 digest is checked
  // against the digest of `password`.
  Status CheckAdmin(std::string_view password) const;

  // The receiver of change announcements: called once per set, after the
  // change. May wait (a queue without buffer). Empty: no announcement.
  void SetDoUpdateParam(std::function<void()> hook);

  const std::string& Product() const { return product_; }
  // Whether the registry key could be opened or created.
  bool HasKey() const;

 private:
  explicit ParametersManager(std::string product);
  Status LoadLocked();
  Status SaveLocked() const;
  void AnnounceChange() const;

  const std::string product_;
  mutable std::mutex mu_;  // parameters_ and reg_key_
  Parameters parameters_;
  registry::Key reg_key_;  // not open when it could be neither opened nor created
  mutable std::mutex hook_mu_;
  std::function<void()> do_update_param_;
};

}  // namespace trel::parameters
