/*
 * Decides whether a command from a user who is not logged in may go on, and in what form.
 * CheckUnlogged finds the command in a fixed table. Passed commands return their data untouched,
 * refused ones fail, and SendCommand goes through a JSON check. That check parses the data and
 * validates Idx and Cmd. It then parses Cmd as an engine command, tests its single verb against
 * the rights RightsOf built from displayed buttons, and writes fresh JSON from the checked values.
 */
#include "web/unlogged_rights.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "web/json_text.h"

namespace trel::web {
namespace {

enum class Rule { kPass, kRefuse, kSendCommand };

struct CommandRule {
  std::string_view name;
  Rule rule;
};

// Matched by exact, case-sensitive name; a command absent from the table is reported as not found
// rather than refused.
constexpr std::array kRules{
    CommandRule{"GetAllParameters", Rule::kPass},    CommandRule{"NewClient", Rule::kPass},
    CommandRule{"CloseClient", Rule::kPass},         CommandRule{"GetCurrentDevice", Rule::kPass},
    CommandRule{"GetDeviceParameters", Rule::kPass}, CommandRule{"GetSession", Rule::kPass},
    CommandRule{"LoadSession", Rule::kPass},         CommandRule{"SendCommand", Rule::kSendCommand},
    CommandRule{"SetProcessorName", Rule::kRefuse},  CommandRule{"NewSession", Rule::kRefuse},
    CommandRule{"SaveSession", Rule::kRefuse},       CommandRule{"SaveAsSession", Rule::kRefuse},
    CommandRule{"DeleteSession", Rule::kRefuse},
};

constexpr std::string_view kPresetName = "presetinfo.name";

Error Refused(const std::string& what) {
  return Error(kNotAllowed, what + " not allowed for a user who is not logged in");
}

Error InvalidData() { return Error("SendCommand: invalid data"); }

// Every leaf of a "set" value with its dotted path; an empty object counts
// as a leaf. False for a member name that is empty or holds a dot (it
// would read as another path).
bool CollectLeaves(const Json& value, const std::string& prefix, std::vector<std::string>& out) {
  // Arrays and scalars are leaves too. Example: {"settings":{"general":{"mute":true},"x":{}}}
  // yields the paths "settings.general.mute" and "settings.x".
  if (!value.is_object() || value.empty()) {
    out.push_back(prefix);
    return true;
  }
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    if (key.empty() || key.find('.') != std::string::npos) return false;
    std::string path = prefix;
    if (!path.empty()) path += '.';
    path += key;
    if (!CollectLeaves(it.value(), path, out)) return false;
  }
  return true;
}

Status CheckSet(const Json& value, const UnloggedRights& rights) {
  std::vector<std::string> leaves;
  // A non-object, an empty object or a bad member name refuses the whole set before any leaf is
  // checked.
  if (!value.is_object() || value.empty() || !CollectLeaves(value, "", leaves)) {
    return Fail(Refused("SendCommand: this \"set\""));
  }
  for (const auto& path : leaves) {
    bool settable = std::find(rights.settable_variables.begin(), rights.settable_variables.end(),
                              path) != rights.settable_variables.end();
    // The preset name is governed only by allow_preset_change, even when a shown button lists it.
    if (path == kPresetName) {
      if (!rights.allow_preset_change) return Fail(Refused("SendCommand: a preset change"));
    } else if (!settable) {
      return Fail(Refused("SendCommand: a \"set\" of \"" + path + "\""));
    }
  }
  return Ok();
}

// The command must be an object with exactly one member, and that member's name is the verb.
Status CheckEngineCommand(const Json& command, const UnloggedRights& rights) {
  if (!command.is_object() || command.size() != 1) {
    return Fail(Refused("SendCommand: this command"));
  }
  const std::string& verb = command.begin().key();
  if (verb == "get" || verb == "change" || verb == "_info") return Ok();
  if (verb == "set") return CheckSet(command.begin().value(), rights);
  if (verb == "load") {
    if (rights.allow_preset_change) return Ok();
    return Fail(Refused("SendCommand: a preset change"));
  }
  return Fail(Refused("SendCommand: \"" + verb + "\""));
}

Result<std::string> CheckSendCommand(const std::string& data, const UnloggedRights& rights) {
  auto parsed = ParseJson(data);
  if (!parsed || !parsed->is_object()) return Fail(InvalidData());
  bool ambiguous_idx = false;
  bool ambiguous_cmd = false;
  const Json* idx = FindMember(*parsed, "Idx", ambiguous_idx);
  const Json* cmd = FindMember(*parsed, "Cmd", ambiguous_cmd);
  if (ambiguous_idx || ambiguous_cmd) return Fail(InvalidData());
  // Idx may be absent, null or an integer; anything else is invalid data.
  if (idx != nullptr && !idx->is_null() && !idx->is_number_integer()) return Fail(InvalidData());
  if (cmd == nullptr || !cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
    return Fail(InvalidData());
  }
  // Cmd carries JSON text inside a string, so it is parsed a second time.
  auto command = ParseJson(cmd->get_ref<const std::string&>());
  if (!command) return Fail(Refused("SendCommand: a command that is not JSON"));
  if (auto status = CheckEngineCommand(*command, rights); !status) return Fail(status.error());
  // Only Idx and Cmd are carried on, and other members of the data are dropped. A missing or null
  // Idx becomes 0, and Cmd is re-serialised from the parsed command.
  Json checked = Json::object();
  checked["Idx"] = (idx == nullptr || idx->is_null()) ? Json(0) : *idx;
  checked["Cmd"] = command->dump();
  return checked.dump();
}

}  // namespace

UnloggedRights RightsOf(const std::vector<ShownButton>& buttons, bool allow_preset_change) {
  UnloggedRights rights;
  rights.allow_preset_change = allow_preset_change;
  for (const auto& button : buttons) {
    // Hidden buttons and buttons without a variable grant nothing.
    if (button.display && !button.variable.empty()) {
      rights.settable_variables.push_back(button.variable);
    }
  }
  return rights;
}

Result<std::string> CheckUnlogged(const std::string& command, const std::string& data,
                                  const UnloggedRights& rights) {
  auto rule = std::find_if(kRules.begin(), kRules.end(),
                           [&](const CommandRule& r) { return r.name == command; });
  if (rule == kRules.end()) return Fail(kCommandNotFound);
  switch (rule->rule) {
    case Rule::kPass:
      return data;
    case Rule::kRefuse:
      return Fail(Refused(command + ":"));
    case Rule::kSendCommand:
      return CheckSendCommand(data, rights);
  }
  // Reached only if the rule holds none of the three listed values.
  return Fail(kCommandNotFound);
}

}  // namespace trel::web
