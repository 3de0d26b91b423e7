/*
 * Converts the protocol records to and from JSON. Each from_json first passes the value through
 * Decodable, so null leaves the record as it was and a non-object throws. It then fills members
 * one by one through Fill, so absent or null members keep their values. The to_json side writes
 * members in a fixed order into an ordered object and skips the optional ones when empty, and
 * FillInPlace applies the same keep-what-is-missing rule to untyped JSON.
 */
#include "process/commands/records.h"

#include <stdexcept>

namespace trel::commands {
namespace {

// Decodes member `key` of object `j` into `field` when present and not null.
template <typename T>
void Fill(const Json& j, const char* key, T& field) {
  auto it = j.find(key);
  // get_to throws the library's type error when the member has the wrong type, and that fails the
  // whole decoding.
  if (it != j.end() && !it->is_null()) it->get_to(field);
}

// Records decode only from objects; null keeps the record.
bool Decodable(const Json& j, const char* what) {
  if (j.is_null()) return false;
  if (!j.is_object()) {
    // For example, a number gives "cannot decode number into Status".
    throw std::runtime_error(std::string("cannot decode ") + j.type_name() + " into " + what);
  }
  return true;
}

}  // namespace

void to_json(Json& j, const Info& v) {
  j = Json::object();
  j["product"] = v.product;
  j["version"] = v.version;
  j["title"] = v.title;
  if (!v.preset_extension.empty()) j["preset_extension"] = v.preset_extension;
  if (!v.default_name.empty()) j["default_name"] = v.default_name;
  j["use_presets"] = v.use_presets;
  j["use_undoredo"] = v.use_undoredo;
  if (!v.modules.empty()) j["_modules_"] = v.modules;
  if (!v.modules_infos.empty()) {
    Json infos = Json::object();
    // Each nested Info is written through this same function, in the map's name order.
    for (const auto& [name, info] : v.modules_infos) infos[name] = info;
    j["_modules_infos_"] = std::move(infos);
  }
}

void from_json(const Json& j, Info& v) {
  if (!Decodable(j, "Info")) return;
  Fill(j, "product", v.product);
  Fill(j, "version", v.version);
  Fill(j, "title", v.title);
  Fill(j, "preset_extension", v.preset_extension);
  Fill(j, "default_name", v.default_name);
  Fill(j, "use_presets", v.use_presets);
  Fill(j, "use_undoredo", v.use_undoredo);
  Fill(j, "_modules_", v.modules);
  auto it = j.find("_modules_infos_");
  if (it != j.end() && !it->is_null()) {
    if (!it->is_object()) throw std::runtime_error("cannot decode _modules_infos_: not an object");
    // Each entry is decoded into the existing map entry, which is created with default values when
    // absent. Entries missing from the answer stay, and an existing entry is filled in place.
    for (const auto& [name, info] : it->items()) info.get_to(v.modules_infos[name]);
  }
}

void to_json(Json& j, const Status& v) {
  j = Json::object();
  j["preset_changed"] = v.preset_changed;
  j["version"] = v.version;
}

void from_json(const Json& j, Status& v) {
  if (!Decodable(j, "Status")) return;
  Fill(j, "preset_changed", v.preset_changed);
  Fill(j, "version", v.version);
}

void to_json(Json& j, const FactoryDescr& v) {
  j = Json::object();
  j["name"] = v.name;
  j["displayname"] = v.displayname;
  j["library"] = v.library;
  j["tags"] = v.tags;
}

void from_json(const Json& j, FactoryDescr& v) {
  if (!Decodable(j, "FactoryDescr")) return;
  Fill(j, "name", v.name);
  Fill(j, "displayname", v.displayname);
  Fill(j, "library", v.library);
  Fill(j, "tags", v.tags);
}

void to_json(Json& j, const PresetDescr& v) {
  j = Json::object();
  j["name"] = v.name;
  j["factory_name"] = v.factory_name;
  j["create"] = v.create;
  j["modify"] = v.modify;
  if (!v.library.empty()) j["library"] = v.library;
  if (!v.tags.empty()) j["tags"] = v.tags;
}

void from_json(const Json& j, PresetDescr& v) {
  if (!Decodable(j, "PresetDescr")) return;
  Fill(j, "name", v.name);
  Fill(j, "factory_name", v.factory_name);
  Fill(j, "create", v.create);
  Fill(j, "modify", v.modify);
  Fill(j, "library", v.library);
  Fill(j, "tags", v.tags);
}

void to_json(Json& j, const SetupAccount& v) {
  j = Json::object();
  j["user"] = v.user;
  j["secret_clear"] = v.secret_clear;
}

void from_json(const Json& j, SetupAccount& v) {
  if (!Decodable(j, "SetupAccount")) return;
  Fill(j, "user", v.user);
  Fill(j, "secret_clear", v.secret_clear);
}

void to_json(Json& j, const PresetTime& v) { j = v.String(); }

void from_json(const Json& j, PresetTime& v) {
  if (j.is_null()) return;
  // The text without its quotes; a non-string value is read as its JSON text.
  std::string text = j.is_string() ? j.get<std::string>() : j.dump();
  // A number 5 becomes the text 5, which neither form accepts, so it throws.
  auto parsed = PresetTime::Parse(text);
  if (!parsed) throw std::runtime_error(parsed.error().Text());
  v = *parsed;
}

void FillInPlace(const Json& from, Json& target) {
  if (from.is_null()) return;
  if (from.is_object() && target.is_object()) {
    // Only the top level merges, and a nested object replaces the target's whole member:
    // {"a":{"x":1}} into {"a":{"y":2},"b":3} gives {"a":{"x":1},"b":3}.
    for (const auto& [key, value] : from.items()) target[key] = value;
    return;
  }
  target = from;
}

}  // namespace trel::commands
