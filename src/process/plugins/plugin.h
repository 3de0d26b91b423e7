// A plugin library of the maker: a description-only library whose exports
// are "VELDOR_Plugin_" followed by the entry name. GetVersion and GetName
// are required; the six unsigned getters form one optional group, bound in
// order up to the first missing one.
// Thread contract: loaded on a control thread; read-only afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "process/dynlib/library.h"

namespace trel::plugins {

inline constexpr const char* kPluginPrefix = "VELDOR_Plugin_";

using PluginFlags = uint32_t;
using PluginInsertPosition = uint32_t;

struct PluginConfig {
  std::string Name;     // key of the plugin list
  std::string Library;  // file base name or path, without extension
  std::string Shortname;

  // The last element of Library with the platform's extension: "x.so".
  std::string GetLibraryName() const;
  // Library's folder (if any) joined to GetLibraryName().
  std::string GetLibraryFile() const;
};

class Plugin {
 public:
  using TextEntry = const char* (*)();
  using UintEntry = uint32_t (*)();

  const std::string& GetName() const { return name_text_; }
  const std::string& GetVersion() const { return version_text_; }
  // (value) when bound, else the bare dynlib::kMissingFunction.
  Result<PluginFlags> GetFlags() const { return Call(GetFlags_); }
  Result<uint32_t> GetChannelCount() const { return Call(GetChannelCount_); }
  Result<uint32_t> GetAudioInputCount() const { return Call(GetAudioInputCount_); }
  Result<uint32_t> GetAudioOutputCount() const { return Call(GetAudioOutputCount_); }
  Result<uint32_t> GetSampleRate() const { return Call(GetSampleRate_); }
  Result<PluginInsertPosition> GetInsertPosition() const { return Call(GetInsertPosition_); }
  const std::string& GetLibraryPath() const { return lib_.GetPath(); }
  // Forgets the library handle; the module stays mapped. Idempotent.
  void Close() { lib_.Close(); }

 private:
  friend Result<std::shared_ptr<Plugin>> LoadPlugin(const PluginConfig& config);
  static Result<uint32_t> Call(UintEntry entry);

  std::string name_;  // the record's name
  dynlib::Library lib_;
  bool incomplete_ = false;
  std::optional<Error> missing_;
  std::string name_text_;
  std::string version_text_;
  TextEntry GetVersion_ = nullptr;
  TextEntry GetName_ = nullptr;
  UintEntry GetFlags_ = nullptr;
  UintEntry GetChannelCount_ = nullptr;
  UintEntry GetAudioInputCount_ = nullptr;
  UintEntry GetAudioOutputCount_ = nullptr;
  UintEntry GetSampleRate_ = nullptr;
  UintEntry GetInsertPosition_ = nullptr;
};

// Loads the record's library with the loader's candidate search and binds
// it. A missing required entry: "missing function in dynamic library: <the
// look-up failure>", the handle released.
Result<std::shared_ptr<Plugin>> LoadPlugin(const PluginConfig& config);

}  // namespace trel::plugins
