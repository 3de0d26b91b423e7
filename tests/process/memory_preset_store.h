// An in-memory preset store for tests of the host-side preset-store path.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "process/callbacks/preset_store.h"

namespace trel::testing {

// Returned by Read, Remove and Rename when no preset has the given name.
inline constexpr Sentinel kNoPreset{"no such preset"};

// Holds presets in a sorted map behind one mutex, so calls may come from several threads. GetAll
// therefore lists names in ascending order.
class MemoryStore : public callbacks::PresetManager {
 public:
  bool Exists(const std::string& name) override {
    std::lock_guard lock(mutex_);
    return presets_.count(name) != 0;
  }
  std::vector<std::string> GetAll() override {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [name, content] : presets_) names.push_back(name);
    return names;
  }
  Result<std::string> Read(const std::string& name) override {
    std::lock_guard lock(mutex_);
    auto it = presets_.find(name);
    if (it == presets_.end()) return Fail(kNoPreset);
    return it->second;
  }
  Status Remove(const std::string& name) override {
    std::lock_guard lock(mutex_);
    if (presets_.erase(name) == 0) return Fail(kNoPreset);
    return Ok();
  }
  Status Rename(const std::string& from, const std::string& to) override {
    std::lock_guard lock(mutex_);
    // extract unlinks the node so its key can be changed in place and the content moves without a
    // copy.
    auto node = presets_.extract(from);
    if (node.empty()) return Fail(kNoPreset);
    node.key() = to;
    presets_.insert(std::move(node));
    return Ok();
  }
  Status Write(const std::string& name, const std::string& content) override {
    std::lock_guard lock(mutex_);
    // Write creates the entry or overwrites an existing one, and it never fails.
    presets_[name] = content;
    return Ok();
  }
  // Snapshot returns a copy, so a test can inspect the store without holding its lock.
  std::map<std::string, std::string> Snapshot() {
    std::lock_guard lock(mutex_);
    return presets_;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> presets_;
};

}  // namespace trel::testing
