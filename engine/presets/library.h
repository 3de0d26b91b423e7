// The presets an instance can load: the factory ones, then the user ones
// from its store. User presets may not take a factory preset's name. The
// list of user presets is cached and read again after any change made by
// any instance of this process, or when the host reports a change.
// Thread contract: under the owning instance's lock.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "presets/preset.h"
#include "presets/store.h"

namespace haldrin::presets {

class Library {
 public:
  explicit Library(std::unique_ptr<PresetStore> store) : store_(std::move(store)) {}

  std::vector<PresetInfo> List();  // factory first, then user presets by name
  std::optional<Preset> Find(const std::string& name);
  std::optional<Preset> FindUser(const std::string& name);
  // Error texts on failure.
  std::optional<std::string> Save(const Preset& preset);
  std::optional<std::string> Remove(const std::string& name);
  void Invalidate();

  static bool IsFactory(const std::string& name);

 private:
  void Refresh();
  std::unique_ptr<PresetStore> store_;
  std::vector<PresetInfo> user_;
  uint64_t seen_generation_ = ~uint64_t{0};
};

}  // namespace haldrin::presets
