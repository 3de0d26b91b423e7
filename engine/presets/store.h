// Where user presets live: JSON files in the storage folder's "presets"
// folder (shared by every instance of that folder), or the host's preset
// store when it installed one. Names are UTF-8 here.
// Thread contract: called under the owning instance's lock; the file store
// may be used by several instances at once (atomic writes keep files whole).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "parameters.h"

namespace haldrin::presets {

class PresetStore {
 public:
  virtual ~PresetStore() = default;
  virtual std::vector<std::string> List() = 0;
  virtual std::optional<std::string> Read(const std::string& name) = 0;
  virtual bool Write(const std::string& name, const std::string& content) = 0;
  virtual bool Remove(const std::string& name) = 0;
};

// Whether a preset of this name can be stored: its %-encoded file name with
// ".json" and a temporary suffix stays within the file-name limit. Checked
// for every store, so that presets move between them.
bool NameFits(const std::string& name);

std::unique_ptr<PresetStore> MakeFileStore(const std::string& folder);
std::unique_ptr<PresetStore> MakeHostStore(const PresetManagerCallbacks& callbacks);

}  // namespace haldrin::presets
