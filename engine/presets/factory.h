// The built-in presets. New instances load kDefaultPreset.
// Thread contract: immutable data.
#pragma once

#include <string>
#include <vector>

#include "presets/preset.h"

namespace haldrin::presets {

inline constexpr const char* kDefaultPreset = "M&F - Natural";

struct FactoryPreset {
  std::string name;
  std::string displayname;
  std::vector<std::string> tags;
  dsp::Settings settings;
};

const std::vector<FactoryPreset>& FactoryPresets();
const FactoryPreset* FindFactory(const std::string& name);
Preset ToPreset(const FactoryPreset& factory);

}  // namespace haldrin::presets
