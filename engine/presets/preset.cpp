/*
 * Converts presets to and from JSON: a descriptor with the name, factory name, times as UTC text
 * and optional library and tags, plus the preset-scoped settings. Reading checks the settings and
 * times, and fills the caller's preset only when all of them pass.
 */
#include "presets/preset.h"

#include <cstdio>
#include <ctime>

#include "protocol/settings_schema.h"

namespace haldrin::presets {
namespace {

std::vector<std::string> Strings(const json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  // A missing or non-array value gives an empty list; non-text items are skipped.
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

std::string FormatTime(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  // Formatted in UTC with a trailing Z, the form ParseTime reads back.
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

std::optional<int64_t> ParseTime(const std::string& text) {
  int y, mo, d, h, mi, s, n = 0;
  char sep;
  // %n records how much text the fields took, so the rest can be read for a zone; it is not
  // counted in the 7.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d%n", &y, &mo, &d, &sep, &h, &mi, &s, &n) !=
      7)
    return std::nullopt;
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  std::string rest = text.substr(static_cast<size_t>(n));
  if (!rest.empty() && rest[0] == '.') {  // fractions of a second are dropped
    size_t i = 1;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
    rest = rest.substr(i);
  }
  int offset = 0;
  if (rest.empty()) {
    // A missing zone is accepted only with a space separator, and then counts as UTC.
    if (sep != ' ') return std::nullopt;
  } else if (rest == "Z" || rest == "z") {
  } else {
    int oh, om;
    char sign;
    // The zone must be exactly a sign, two digits, a colon and two digits.
    if (std::sscanf(rest.c_str(), "%c%2d:%2d", &sign, &oh, &om) != 3 || rest.size() != 6 ||
        (sign != '+' && sign != '-'))
      return std::nullopt;
    offset = (sign == '-' ? -1 : 1) * (oh * 3600 + om * 60);
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC; subtracting the offset makes "T10:00:00+02:00" the same
  // instant as "T08:00:00Z".
  return static_cast<int64_t>(timegm(&tm)) - offset;
}

json DescriptorJson(const PresetInfo& info) {
  json j = {{"name", info.name},
            {"factory_name", info.factory_name},
            {"create", FormatTime(info.create)},
            {"modify", FormatTime(info.modify)}};
  if (!info.library.empty()) j["library"] = info.library;
  if (!info.tags.empty()) j["tags"] = info.tags;
  return j;
}

json PresetToJson(const Preset& preset) {
  json j = DescriptorJson(preset.info);
  j["settings"] = protocol::SettingsToJson(preset.settings, protocol::Scope::kPreset);
  return j;
}

std::optional<std::string> PresetFromJson(const json& j, Preset& preset) {
  if (!j.is_object()) return "preset content is not a JSON object";
  auto settings = j.find("settings");
  if (settings == j.end()) return "preset content has no settings";
  Preset p;
  // The work is done on a local copy, so any error leaves the caller's preset untouched.
  if (auto error =
          protocol::ApplySettingsJson(*settings, p.settings, protocol::Scope::kPreset, false))
    return error;
  // Name fields of the wrong type are ignored, while times that are present must be valid texts.
  if (j.contains("name") && j["name"].is_string()) p.info.name = j["name"].get<std::string>();
  if (j.contains("factory_name") && j["factory_name"].is_string())
    p.info.factory_name = j["factory_name"].get<std::string>();
  for (const char* key : {"create", "modify"}) {
    if (!j.contains(key)) continue;
    if (!j[key].is_string()) return std::string("preset time ") + key + " is not a text";
    auto t = ParseTime(j[key].get<std::string>());
    if (!t) return std::string("preset time ") + key + " is not a valid time";
    (std::string(key) == "create" ? p.info.create : p.info.modify) = *t;
  }
  p.info.library = Strings(j, "library");
  p.info.tags = Strings(j, "tags");
  preset = p;
  return std::nullopt;
}

}  // namespace haldrin::presets
