// A preset: its descriptor (name, the factory preset it started from, create
// and modify times, library and tags) and the processing settings it
// carries. Stored and exported as one JSON object:
//   {"name":..,"factory_name":..,"create":RFC 3339,"modify":RFC 3339,
//    "library":[..],"tags":[..],"settings":{...}}
// Thread contract: plain values and pure functions.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "dsp/settings.h"

namespace haldrin::presets {

using nlohmann::json;

struct PresetInfo {
  std::string name;
  std::string factory_name;
  int64_t create = 0;  // seconds since 1970, UTC
  int64_t modify = 0;
  std::vector<std::string> library;
  std::vector<std::string> tags;
};

struct Preset {
  PresetInfo info;
  dsp::Settings settings;  // only the members presets carry are meaningful
};

int64_t Now();
std::string FormatTime(int64_t seconds);  // 2024-05-01T10:20:30Z
std::optional<int64_t> ParseTime(
    const std::string& text);  // RFC 3339 or "YYYY-MM-DD hh:mm:ss" (UTC)

// The descriptor as the command protocol shows it (library and tags left
// out when empty).
json DescriptorJson(const PresetInfo& info);
json PresetToJson(const Preset& preset);
// Strict: an error text for a content that is not a preset.
std::optional<std::string> PresetFromJson(const json& j, Preset& preset);

}  // namespace haldrin::presets
