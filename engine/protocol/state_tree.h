// The instance's state as a JSON tree: "processorname", "settings",
// "presetlist", "presetinfo", "status", "vu", "factorylist". Only the
// members a template asks for are built (the preset list reads files).
// Thread contract: call with the instance's lock held.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace haldrin {
class Instance;
}

namespace haldrin::protocol {

using nlohmann::json;

bool IsStateMember(const std::string& name);
std::optional<json> StateMember(Instance& instance, const std::string& name);

// The template with every leaf replaced by the state's value; members the
// state does not know are left out. A null template asks for the whole tree.
json FillTemplate(Instance& instance, const json& tmpl);

// Members of `now` that differ from `seen` (recursively for objects).
json Difference(const json& now, const json& seen);
// Writes `now` over `seen`, member by member.
void Remember(json& seen, const json& now);

json InfoJson();
json MetersJson(Instance& instance);

}  // namespace haldrin::protocol
