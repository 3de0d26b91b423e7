// A parameter set of the processing library: key/value settings handed to a
// new instance, the bus link, an optional host-side preset store and the
// host-side initial metadata that CreateInstance2 gives the new instance.
// The library copies what it keeps, so the set may be closed right after
// the instance exists.
// Thread contract: control threads, one at a time.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/error.h"
#include "process/procloader/process.h"

namespace trel::callbacks {
class PresetManager;
class PresetStoreLink;
}  // namespace trel::callbacks

namespace trel::procloader {

class Bus;

class Parameters {
 public:
  Parameters(std::shared_ptr<Process> process, trel_parameters* handle);
  ~Parameters();
  Parameters(const Parameters&) = delete;
  Parameters& operator=(const Parameters&) = delete;

  trel_parameters* Native() const { return handle_; }
  void Set(const std::string& key, const std::string& value);
  // A copy of the library's value; empty when the library knows none.
  std::string Get(const std::string& key) const;
  // Links the bus (SetInstanceBus) when the library has that entry.
  void SetBus(const Bus& bus);

  // Installs a host-side preset store under a new handle, in place of any
  // earlier one. The library copies the handle into each instance made from
  // the set, so a link stays registered while the set or such an instance
  // holds it (CreateInstance2 hands StoreLink() to the instance). Errors:
  // the bare dynlib::kMissingFunction when the library has no
  // SetPresetManager; "failed" when the set is closed.
  Status SetPresetManager(std::shared_ptr<callbacks::PresetManager> store, bool flag);
  // The installed store's link; null when none.
  const std::shared_ptr<callbacks::PresetStoreLink>& StoreLink() const { return store_link_; }

  void AddInitialMetadata(const std::string& key, const std::string& value);
  const std::map<std::string, std::string>& GetInitialMetadata() const { return metadata_; }

  // Frees the library's set once and drops its share of the preset-store
  // link (released when no instance made from the set holds it).
  void Close();

 private:
  std::shared_ptr<Process> process_;
  trel_parameters* handle_;
  std::shared_ptr<callbacks::PresetStoreLink> store_link_;
  std::map<std::string, std::string> metadata_;
};

}  // namespace trel::procloader
