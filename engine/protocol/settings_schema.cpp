/*
 * Describes every processing setting once, in a table of group, name, member pointer and range,
 * and drives all JSON conversion from that table. SettingsToJson writes the nested
 * {group:{name:value}} form, and ApplySettingsJson checks a patch and writes it. The preset
 * helpers compare or copy only the members presets carry. Each table entry holds one of a bool,
 * float or three-band member pointer, so every loop branches on which pointer is set.
 */
#include "protocol/settings_schema.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace haldrin::protocol {
namespace {

using dsp::Bands;
using dsp::Settings;

// The maker functions below set exactly one of flag, number and bands. min and max are inclusive
// limits and are unused for flags.
struct Field {
  const char* group;
  const char* name;
  bool Settings::*flag = nullptr;
  float Settings::*number = nullptr;
  Bands Settings::*bands = nullptr;
  float min = 0, max = 0;
  // False keeps a setting out of presets and out of the kPreset scope; in the table, only mute and
  // operate are false.
  bool in_preset = true;
};

Field Flag(const char* g, const char* n, bool Settings::*m, bool preset = true) {
  return {g, n, m, nullptr, nullptr, 0, 0, preset};
}
Field Number(const char* g, const char* n, float Settings::*m, float lo, float hi) {
  return {g, n, nullptr, m, nullptr, lo, hi, true};
}
Field Three(const char* g, const char* n, Bands Settings::*m, float lo, float hi) {
  return {g, n, nullptr, nullptr, m, lo, hi, true};
}

const std::vector<Field>& Fields() {
  // Built once, on first use, and never changed afterwards, so the pointers FindField returns stay
  // valid.
  static const std::vector<Field> fields = {
      Flag("general", "mute", &Settings::mute, false),
      Flag("general", "operate", &Settings::operate, false),
      Number("general", "input_gain", &Settings::input_gain, -24, 24),
      Number("general", "output_gain", &Settings::output_gain, -24, 24),
      Flag("deesser", "on", &Settings::deesser_on),
      Number("deesser", "frequency", &Settings::deesser_frequency, 2000, 12000),
      Number("deesser", "threshold", &Settings::deesser_threshold, -60, 0),
      Number("deesser", "range", &Settings::deesser_range, 0, 24),
      Number("crossover", "low", &Settings::crossover_low, 60, 1000),
      Number("crossover", "high", &Settings::crossover_high, 1500, 10000),
      Flag("bandgate", "on", &Settings::bandgate_on),
      Three("bandgate", "threshold", &Settings::bandgate_threshold, -90, 0),
      Three("bandgate", "range", &Settings::bandgate_range, 0, 80),
      Number("bandgate", "attack", &Settings::bandgate_attack, 0.1f, 50),
      Number("bandgate", "hold", &Settings::bandgate_hold, 0, 500),
      Number("bandgate", "release", &Settings::bandgate_release, 10, 2000),
      Flag("bandprocess", "on", &Settings::bandprocess_on),
      Three("bandprocess", "threshold", &Settings::bandprocess_threshold, -60, 0),
      Three("bandprocess", "ratio", &Settings::bandprocess_ratio, 1, 20),
      Three("bandprocess", "makeup", &Settings::bandprocess_makeup, -12, 24),
      Number("bandprocess", "attack", &Settings::bandprocess_attack, 0.1f, 200),
      Number("bandprocess", "release", &Settings::bandprocess_release, 10, 2000),
      Flag("limiter", "on", &Settings::limiter_on),
      Number("limiter", "ceiling", &Settings::limiter_ceiling, -24, 0),
      Number("limiter", "release", &Settings::limiter_release, 5, 1000),
      Flag("dominate", "on", &Settings::dominate_on),
      Number("dominate", "depth", &Settings::dominate_depth, 0, 40),
      Number("dominate", "threshold", &Settings::dominate_threshold, -70, 0),
  };
  return fields;
}

// A plain linear search. Names such as "threshold" appear in several groups, so group and name
// must both match.
const Field* FindField(const std::string& group, const std::string& name) {
  for (const Field& f : Fields()) {
    if (group == f.group && name == f.name) return &f;
  }
  return nullptr;
}

bool GroupExists(const std::string& group) {
  for (const Field& f : Fields()) {
    if (group == f.group) return true;
  }
  return false;
}

// The shortest decimal that reads back as the same float: 0.1f shows as 0.1,
// not 0.10000000149011612.
double Clean(float v) {
  char text[32];
  // std::to_chars without a precision gives the shortest text that reads back as the same float;
  // one byte is kept back for the terminator strtod needs.
  auto [end, ec] = std::to_chars(text, text + sizeof text - 1, v);
  // On failure the float is widened as it is and keeps its long decimal form.
  if (ec != std::errc()) return v;
  *end = 0;
  return std::strtod(text, nullptr);
}

std::string Range(const Field& f) {
  // Limits go through the same cleaning and json printing as values, so the text for bandgate
  // attack starts "0.1 to ".
  auto text = [](float v) { return json(Clean(v)).dump(); };
  return text(f.min) + " to " + text(f.max);
}

// One member: an error text, or nothing after writing it into `s`.
std::optional<std::string> ApplyField(const Field& f, const json& value, Settings& s,
                                      const std::string& path) {
  if (f.flag != nullptr) {
    // Flags accept only JSON booleans, so 0 or 1 is refused.
    if (!value.is_boolean()) return "wrong type for " + path + ": expected a boolean";
    s.*f.flag = value.get<bool>();
    return std::nullopt;
  }
  auto check = [&](const json& v, float& out) -> std::optional<std::string> {
    if (!v.is_number()) return "wrong type for " + path + ": expected a number";
    double d = v.get<double>();
    // Limits are inclusive and checked on the double before narrowing, and NaN and infinities are
    // refused. JSON integers count as numbers, so 5 and 5.0 both pass.
    if (!std::isfinite(d) || d < f.min || d > f.max)
      return "value out of range for " + path + ": " + Range(f);
    out = static_cast<float>(d);
    return std::nullopt;
  };
  if (f.number != nullptr) {
    float v = 0;
    if (auto e = check(value, v)) return e;
    s.*f.number = v;
    return std::nullopt;
  }
  // Bands need exactly three numbers, each checked against the same range. Example: ratio [2,4,25]
  // fails on the third value and nothing is written, because the values go into a local Bands
  // first.
  if (!value.is_array() || value.size() != 3)
    return "wrong type for " + path + ": expected an array of three numbers";
  Bands bands{};
  for (size_t i = 0; i < 3; ++i) {
    if (auto e = check(value[i], bands[i])) return e;
  }
  s.*f.bands = bands;
  return std::nullopt;
}

}  // namespace

json SettingsToJson(const Settings& s, Scope scope) {
  json out = json::object();
  for (const Field& f : Fields()) {
    // kPreset leaves out mute and operate.
    if (scope == Scope::kPreset && !f.in_preset) continue;
    json& slot = out[f.group][f.name];
    if (f.flag != nullptr) {
      slot = s.*f.flag;
    } else if (f.number != nullptr) {
      slot = Clean(s.*f.number);
    } else {
      const Bands& b = s.*f.bands;
      // Band arrays keep index order 0, 1, 2.
      slot = json::array({Clean(b[0]), Clean(b[1]), Clean(b[2])});
    }
  }
  return out;
}

std::optional<std::string> ApplySettingsJson(const json& patch, Settings& s, Scope scope,
                                             bool lenient, const std::string& where) {
  // Lenient mode ignores anything it cannot use, even a patch that is not an object; strict mode
  // returns the first error.
  if (!patch.is_object()) {
    if (lenient) return std::nullopt;
    return "wrong type for " + where + ": expected an object";
  }
  // In strict mode an error returns before s is assigned, so s is changed fully or not at all. In
  // lenient mode the accepted members are written and the rejected ones skipped.
  Settings next = s;
  for (const auto& [group, members] : patch.items()) {
    std::string group_path = where;
    group_path.append(".").append(group);
    if (!GroupExists(group)) {
      if (lenient) continue;
      return "unknown member: " + group_path;
    }
    if (!members.is_object()) {
      if (lenient) continue;
      return "wrong type for " + group_path + ": expected an object";
    }
    for (const auto& [name, value] : members.items()) {
      std::string path = group_path;
      path.append(".").append(name);
      const Field* f = FindField(group, name);
      // Under kPreset, mute and operate are answered as unknown members, just like a name that
      // does not exist.
      if (f == nullptr || (scope == Scope::kPreset && !f->in_preset)) {
        if (lenient) continue;
        return "unknown member: " + path;
      }
      // Each member is tried on its own copy and kept only when it passes.
      Settings trial = next;
      if (auto error = ApplyField(*f, value, trial, path)) {
        if (lenient) continue;
        return error;
      }
      next = trial;
    }
  }
  s = next;
  return std::nullopt;
}

// Compares the preset fields with exact float equality; differences in mute and operate do not
// count.
bool PresetFieldsEqual(const Settings& a, const Settings& b) {
  for (const Field& f : Fields()) {
    if (!f.in_preset) continue;
    if (f.flag != nullptr && a.*f.flag != b.*f.flag) return false;
    if (f.number != nullptr && a.*f.number != b.*f.number) return false;
    if (f.bands != nullptr && a.*f.bands != b.*f.bands) return false;
  }
  return true;
}

// Copies every preset field and leaves mute and operate of `to` as they were.
void CopyPresetFields(const Settings& from, Settings& to) {
  for (const Field& f : Fields()) {
    if (!f.in_preset) continue;
    if (f.flag != nullptr) to.*f.flag = from.*f.flag;
    if (f.number != nullptr) to.*f.number = from.*f.number;
    if (f.bands != nullptr) to.*f.bands = from.*f.bands;
  }
}

}  // namespace haldrin::protocol
