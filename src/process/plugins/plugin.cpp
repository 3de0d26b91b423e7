/*
 * Turns a plugin record into a library file, loads it and binds its exports through BindTable:
 * group 0 holds the two text entries and group 1 the six unsigned getters. Name and version text
 * are read once at load and cached. The getters call their bound pointer on each request.
 */
#include "process/plugins/plugin.h"

#include <array>
#include <filesystem>

#include "process/dynlib/errors.h"
#include "process/procloader/binding.h"

namespace trel::plugins {

std::string PluginConfig::GetLibraryName() const {
  // filename() drops any folder, so "a/veldor.gate" gives "veldor.gate.so".
  return std::filesystem::path(Library).filename().string() + ".so";
}

std::string PluginConfig::GetLibraryFile() const {
  std::string folder = std::filesystem::path(Library).parent_path().string();
  // Without a folder the bare name is returned, e.g. "veldor.loudness" gives "veldor.loudness.so".
  return folder.empty() ? GetLibraryName() : dynlib::JoinPath(folder, GetLibraryName());
}

Result<uint32_t> Plugin::Call(UintEntry entry) {
  // A null pointer here is a group-1 getter that BindTable left unbound after its group missed an
  // export.
  if (entry == nullptr) return Fail(dynlib::kMissingFunction);
  return entry();
}

Result<std::shared_ptr<Plugin>> LoadPlugin(const PluginConfig& config) {
  auto lib = dynlib::LoadLib(config.GetLibraryFile());
  if (!lib) return Fail(lib.error());
  auto plugin = std::make_shared<Plugin>();
  plugin->name_ = config.Name;
  using procloader::EntrySlot;
  // Group 1 stops binding at its first missing export: a library without GetChannelCount keeps
  // GetFlags bound but leaves the four later getters null.
  const std::array entries{
      EntrySlot{0, "GetVersion", &plugin->GetVersion_},
      EntrySlot{0, "GetName", &plugin->GetName_},
      EntrySlot{1, "GetFlags", &plugin->GetFlags_},
      EntrySlot{1, "GetChannelCount", &plugin->GetChannelCount_},
      EntrySlot{1, "GetAudioInputCount", &plugin->GetAudioInputCount_},
      EntrySlot{1, "GetAudioOutputCount", &plugin->GetAudioOutputCount_},
      EntrySlot{1, "GetSampleRate", &plugin->GetSampleRate_},
      EntrySlot{1, "GetInsertPosition", &plugin->GetInsertPosition_},
  };
  procloader::BindState state;
  procloader::BindTable(*lib, kPluginPrefix, entries, state);
  plugin->incomplete_ = state.incomplete;
  plugin->missing_ = state.missing;
  if (state.incomplete) {
    lib->Close();
    std::string text(dynlib::kMissingFunction.text);
    if (state.missing) text += ": " + state.missing->Text();
    return Fail(Error(dynlib::kMissingFunction, text));
  }
  plugin->lib_ = *lib;
  // Both text entries are non-null here, since a group-0 miss returned above; a null string they
  // return becomes empty text.
  const char* name = plugin->GetName_();
  const char* version = plugin->GetVersion_();
  plugin->name_text_ = name == nullptr ? "" : name;
  plugin->version_text_ = version == nullptr ? "" : version;
  return plugin;
}

}  // namespace trel::plugins
