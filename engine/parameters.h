// A parameter set: text keys and values ("STATE_FILENAME", "FILE_MODE", any
// other key is kept and handed back), the bus and the host's preset store.
// The host frees it right after creating an instance, so instances copy it.
// Thread contract: control threads; the mutex makes concurrent calls safe.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bus.h"
#include "trel/abi/processing_library.h"

namespace haldrin {

struct PresetManagerCallbacks {
  trel_pmgr_read_fn read = nullptr;
  trel_pmgr_release_text_fn release_text = nullptr;
  trel_pmgr_write_fn write = nullptr;
  trel_pmgr_exists_fn exists = nullptr;
  trel_pmgr_getall_fn getall = nullptr;
  trel_pmgr_release_list_fn release_list = nullptr;
  trel_pmgr_remove_fn remove = nullptr;
  trel_pmgr_rename_fn rename = nullptr;
  int flag = 0;
  void* user = nullptr;
};

struct ParameterValues {
  std::map<std::string, std::string> values;
  std::shared_ptr<Bus> bus;
  std::optional<PresetManagerCallbacks> preset_manager;

  std::string Get(const std::string& key) const {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  }
};

struct Parameters {
  mutable std::mutex mu;
  ParameterValues v;

  ParameterValues Snapshot() const {
    std::lock_guard lock(mu);
    return v;
  }
};

}  // namespace haldrin
