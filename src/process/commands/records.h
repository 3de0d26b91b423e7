// The records of the engine command protocol. Members are written in the
// order declared here; members marked "omitted when empty" are left out of a
// request when empty. Decoding fills a record in place: members absent from
// the answer (or null) keep their values; a member of the wrong type fails
// the decoding.
// Thread contract: value types, any thread.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "process/commands/preset_time.h"

namespace trel::commands {

// Requests keep member order; answers are read in order too.
using Json = nlohmann::ordered_json;

struct Info {
  std::string product;
  std::string version;
  std::string title;
  std::string preset_extension;  // omitted when empty
  std::string default_name;      // omitted when empty
  bool use_presets = false;
  bool use_undoredo = false;
  std::vector<std::string> modules;           // "_modules_", omitted when empty
  std::map<std::string, Info> modules_infos;  // "_modules_infos_", omitted when empty
  bool operator==(const Info&) const = default;
};

struct Status {
  bool preset_changed = false;
  std::string version;
  bool operator==(const Status&) const = default;
};

struct FactoryDescr {
  std::string name;
  std::string displayname;
  std::vector<std::string> library;
  std::vector<std::string> tags;
  bool operator==(const FactoryDescr&) const = default;
};

struct PresetDescr {
  std::string name;
  std::string factory_name;
  PresetTime create;
  PresetTime modify;
  std::vector<std::string> library;  // omitted when empty
  std::vector<std::string> tags;     // omitted when empty
  bool operator==(const PresetDescr&) const = default;
};

struct SetupAccount {
  std::string user;
  std::string secret_clear;  // the password in clear
};

void to_json(Json& j, const Info& v);
void from_json(const Json& j, Info& v);
void to_json(Json& j, const Status& v);
void from_json(const Json& j, Status& v);
void to_json(Json& j, const FactoryDescr& v);
void from_json(const Json& j, FactoryDescr& v);
void to_json(Json& j, const PresetDescr& v);
void from_json(const Json& j, PresetDescr& v);
void to_json(Json& j, const SetupAccount& v);
void from_json(const Json& j, SetupAccount& v);
// A preset time is a JSON string; null leaves it unchanged; any other text
// than the two forms fails (std::runtime_error with the parse error).
void to_json(Json& j, const PresetTime& v);
void from_json(const Json& j, PresetTime& v);

// Copies the members present in `from` into `target` (an object target
// takes them one by one, keeping its others; any other target is replaced).
void FillInPlace(const Json& from, Json& target);

}  // namespace trel::commands
