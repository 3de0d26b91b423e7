/*
 * Combines the fixed factory presets with user presets held in a store. The user list is cached
 * and fetched again whenever a process-wide generation counter moves. Save and Remove refuse
 * factory names and bump the counter on success, so every library rereads on its next List.
 */
#include "presets/library.h"

#include <atomic>

#include "json_text.h"
#include "log.h"
#include "presets/factory.h"

namespace haldrin::presets {
namespace {

// Bumped by every write or removal in this process, so instances that share
// a storage folder see each other's presets.
std::atomic<uint64_t> g_generation{0};

}  // namespace

bool Library::IsFactory(const std::string& name) { return FindFactory(name) != nullptr; }

void Library::Invalidate() { g_generation.fetch_add(1); }

void Library::Refresh() {
  uint64_t generation = g_generation.load();
  // seen_generation_ starts at all ones, so the first call always reads the store.
  if (generation == seen_generation_) return;
  seen_generation_ = generation;
  user_.clear();
  for (const std::string& name : store_->List()) {
    // Store entries shadowed by a factory name, and unreadable ones, are left out of the list.
    if (IsFactory(name)) continue;
    if (auto preset = FindUser(name)) user_.push_back(preset->info);
  }
}

std::vector<PresetInfo> Library::List() {
  Refresh();
  std::vector<PresetInfo> list;
  for (const auto& factory : FactoryPresets()) list.push_back(ToPreset(factory).info);
  list.insert(list.end(), user_.begin(), user_.end());
  return list;
}

std::optional<Preset> Library::FindUser(const std::string& name) {
  auto text = store_->Read(name);
  if (!text) return std::nullopt;
  json j;
  ParseJsonText(*text, j);  // on a fault j stays null and is refused below
  Preset preset;
  if (auto error = PresetFromJson(j, preset)) {
    Log(TREL_LOG_WARN, "preset \"{}\" is unreadable: {}", name, *error);
    return std::nullopt;
  }
  // The store's name wins over any name inside the content.
  preset.info.name = name;
  return preset;
}

std::optional<Preset> Library::Find(const std::string& name) {
  if (const FactoryPreset* factory = FindFactory(name)) return ToPreset(*factory);
  return FindUser(name);
}

std::optional<std::string> Library::Save(const Preset& preset) {
  if (preset.info.name.empty()) return "preset name is empty";
  if (IsFactory(preset.info.name))
    return "preset name is used by a factory preset: " + preset.info.name;
  if (!store_->Write(preset.info.name, PresetToJson(preset).dump(2)))
    return "cannot write preset: " + preset.info.name;
  Invalidate();
  return std::nullopt;
}

std::optional<std::string> Library::Remove(const std::string& name) {
  if (IsFactory(name)) return "factory presets cannot be deleted: " + name;
  // A user preset must exist and parse to be removed.
  if (!FindUser(name)) return "unknown preset: " + name;
  if (!store_->Remove(name)) return "cannot delete preset: " + name;
  Invalidate();
  return std::nullopt;
}

}  // namespace haldrin::presets
