// Reading JSON objects the lenient way the page and the naming files are
// read: member names match without regard to ASCII case (an exact match
// first), types are strict.
// Thread contract: pure functions, any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace trel::devices {

using Json = nlohmann::ordered_json;

// The member named `name` (exact match first, else the first that matches
// without regard to ASCII case); null when absent or `object` is no object.
const Json* Member(const Json& object, std::string_view name);

// Reads an integer member; a missing or null member leaves `out` as it
// is. False when the member holds anything but an integer.
bool ReadInt(const Json& object, std::string_view name, int& out);
// Reads a text member the same way.
bool ReadText(const Json& object, std::string_view name, std::string& out);

}  // namespace trel::devices
