/*
 * Builds the instance's state as JSON members on demand and supports change polling by comparing
 * trees. StateMember makes one top-level member from the instance's model, preset store, factory
 * list or meter snapshot. FillTemplate asks it only for the members a template names, then trims
 * each one to the template's shape. Difference and Remember work as a pair against a tree the
 * caller keeps. Difference yields what is new since that tree. Remember then records what was
 * sent, so the next Difference is measured from it.
 */
#include "protocol/state_tree.h"

#include <cmath>

#include "description.h"
#include "instance.h"
#include "presets/factory.h"
#include "protocol/settings_schema.h"

namespace haldrin::protocol {
namespace {

// The top-level members, in the order a non-object template fills them. Every name here must be
// answered by StateMember, because FillTemplate dereferences its result for each of them without a
// check.
constexpr const char* kMembers[] = {"processorname", "settings",    "presetlist", "presetinfo",
                                    "status",        "factorylist", "vu"};

// Meters are shown with one decimal; rounding also keeps "change" answers short.
double Db(float v) { return std::round(static_cast<double>(v) * 10.0) / 10.0; }

// Returns three band values as an array in band order: hold values when `hold` is set, peaks
// otherwise. MetersJson calls it twice per band section, so "pk" and "hold" come out as parallel
// arrays.
json Three(const std::array<dsp::GainMeter, 3>& m, bool hold) {
  json a = json::array();
  for (const auto& g : m) a.push_back(Db(hold ? g.hold : g.pk));
  return a;
}

// One level meter as {"pk","hold","vu"}, each rounded to a tenth by Db. For example, -3.14 becomes
// -3.1.
json Level(const dsp::LevelMeter& m) {
  return {{"pk", Db(m.pk)}, {"hold", Db(m.hold)}, {"vu", Db(m.vu)}};
}

}  // namespace

// Exact, case-sensitive comparison against each name in kMembers.
bool IsStateMember(const std::string& name) {
  for (const char* m : kMembers) {
    if (name == m) return true;
  }
  return false;
}

// Fixed description for clients: names, the preset file extension and default name, and which
// optional features the page may offer (presets yes, undo/redo no). It reads nothing from the
// instance.
json InfoJson() {
  return {{"product", kProductName},
          {"version", kVersion},
          {"title", std::string("VELDOR ") + kProductName},
          {"preset_extension", ".json"},
          {"default_name", presets::kDefaultPreset},
          {"use_presets", true},
          {"use_undoredo", false}};
}

// Reads one meter snapshot and reshapes it into the "vu" tree. The page reads exactly these keys:
// gain.pk and gain.hold per section, three-value arrays for the band sections, vu_on flags, and
// in.dominate/dominate_bus.
json MetersJson(Instance& instance) {
  const dsp::MeterSnapshot& m = instance.Meters();
  json vu;
  vu["in"] = {{"dominate", m.dominate}, {"dominate_bus", m.dominate_bus}, {"vu", Level(m.in)}};
  vu["deesser"] = {{"vu_on", m.deesser_on},
                   {"gain", {{"pk", Db(m.deesser.pk)}, {"hold", Db(m.deesser.hold)}}}};
  // The gate section adds one "gated" flag per band, in the same L, M, H order as the gain arrays.
  vu["bandgate"] = {{"vu_on", m.bandgate_on},
                    {"gain", {{"pk", Three(m.bandgate, false)}, {"hold", Three(m.bandgate, true)}}},
                    {"gated", json::array({m.gated[0], m.gated[1], m.gated[2]})}};
  vu["bandprocess"] = {
      {"vu_on", m.bandprocess_on},
      {"gain", {{"pk", Three(m.bandprocess, false)}, {"hold", Three(m.bandprocess, true)}}}};
  vu["limiter"] = {{"gain", {{"pk", Db(m.limiter.pk)}, {"hold", Db(m.limiter.hold)}}}};
  vu["out"] = {{"vu", Level(m.out)}};
  return vu;
}

// Answers one top-level member by name, or nullopt for any other name. "presetlist" asks the
// preset store to list its presets, which is why callers build only the members they need.
std::optional<json> StateMember(Instance& instance, const std::string& name) {
  Model& model = instance.model();
  if (name == "processorname") return json(model.processor_name);
  if (name == "settings") return SettingsToJson(model.settings);
  if (name == "presetinfo") return presets::DescriptorJson(model.preset.info);
  if (name == "status") {
    // With no preset named (the loaded one was deleted) the settings are
    // nobody's: changed.
    bool changed =
        model.preset.info.name.empty() || !PresetFieldsEqual(model.settings, model.preset.settings);
    return json{{"preset_changed", changed}, {"version", kVersion}};
  }
  if (name == "presetlist") {
    json list = json::array();
    for (const auto& info : instance.presets().List())
      list.push_back(presets::DescriptorJson(info));
    return list;
  }
  // Each factory entry carries an empty "library" array and the factory preset's own tags.
  if (name == "factorylist") {
    json list = json::array();
    for (const auto& f : presets::FactoryPresets()) {
      list.push_back({{"name", f.name},
                      {"displayname", f.displayname},
                      {"library", json::array()},
                      {"tags", f.tags}});
    }
    return list;
  }
  if (name == "vu") return MetersJson(instance);
  return std::nullopt;
}

namespace {

// Worked example: template {"settings":{"general":null}} with a state holding "general" and
// "deesser" gives {"settings":{"general":{...}}}. Template keys that are missing from the state
// are dropped.
json FillFrom(const json& tmpl, const json& state) {
  json out = json::object();
  for (const auto& [key, leaf] : tmpl.items()) {
    auto it = state.find(key);
    if (it == state.end()) continue;
    // An empty object counts as a leaf, so {"settings":{}} returns all settings. Recursion happens
    // only when both sides are objects; otherwise the state's value is copied whole.
    if (leaf.is_object() && !leaf.empty() && it->is_object()) {
      out[key] = FillFrom(leaf, *it);
    } else {
      out[key] = *it;
    }
  }
  return out;
}

}  // namespace

// For an object template, only the named top-level members are built; unknown names give nullopt
// and are skipped before trimming. Any other template, null included, yields every member of
// kMembers in full.
json FillTemplate(Instance& instance, const json& tmpl) {
  json state = json::object();
  if (tmpl.is_object()) {
    for (const auto& [key, leaf] : tmpl.items()) {
      if (auto value = StateMember(instance, key)) state[key] = *value;
    }
    return FillFrom(tmpl, state);
  }
  for (const char* key : kMembers) state[key] = *StateMember(instance, key);
  return state;
}

// Equal members are dropped. Differing objects recurse and are dropped if nothing inside differs;
// differing scalars and arrays go out whole. A non-object `seen` makes everything new. Members
// found only in `seen` are never reported. Example: if only vu.out.vu.pk moved from -3.2 to -3.1,
// the result is {"vu":{"out":{"vu":{"pk":-3.1}}}}.
json Difference(const json& now, const json& seen) {
  json out = json::object();
  for (const auto& [key, value] : now.items()) {
    auto it = seen.is_object() ? seen.find(key) : seen.end();
    if (seen.is_object() && it != seen.end() && *it == value) continue;
    if (value.is_object() && seen.is_object() && it != seen.end() && it->is_object()) {
      json inner = Difference(value, *it);
      if (!inner.empty()) out[key] = inner;
    } else {
      out[key] = value;
    }
  }
  return out;
}

// Objects present on both sides merge member by member; anything else overwrites. Members absent
// from `now` stay in `seen`. Applying each Difference result here keeps `seen` equal to the tree
// the client has built by merging those answers.
void Remember(json& seen, const json& now) {
  if (!seen.is_object()) seen = json::object();
  for (const auto& [key, value] : now.items()) {
    if (value.is_object() && seen.contains(key) && seen[key].is_object()) {
      Remember(seen[key], value);
    } else {
      seen[key] = value;
    }
  }
}

}  // namespace haldrin::protocol
