// The settings as JSON: one table names every member of "settings" with its
// type, its range and whether presets carry it, so reading, writing and
// checking all follow the same list.
// Thread contract: pure functions, any control thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "dsp/settings.h"

namespace haldrin::protocol {

using nlohmann::json;

enum class Scope { kAll, kPreset };

// {"general":{"mute":false,...},"deesser":{...},...}
json SettingsToJson(const dsp::Settings& s, Scope scope = Scope::kAll);

// Applies a partial tree such as {"general":{"mute":true}} to `s`. Strict:
// the first unknown member, wrong type or value out of range gives an error
// text and leaves `s` unchanged. Lenient (files written by older versions):
// bad members are skipped. `where` prefixes member paths in error texts.
std::optional<std::string> ApplySettingsJson(const json& patch, dsp::Settings& s, Scope scope,
                                             bool lenient, const std::string& where = "settings");

// True when every member that presets carry is equal.
bool PresetFieldsEqual(const dsp::Settings& a, const dsp::Settings& b);

// Copies the members that presets carry from `from` into `to`.
void CopyPresetFields(const dsp::Settings& from, dsp::Settings& to);

}  // namespace haldrin::protocol
