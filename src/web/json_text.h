// Reading JSON texts that come from the network: nesting is bounded before
// anything is parsed, so no text can exhaust the stack of a reader or a
// writer further on; field names may be matched without regard to case.
// Thread contract: pure functions.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace trel::web {

using Json = nlohmann::ordered_json;

inline constexpr int kMaxJsonDepth = 64;

// The parsed value, or none when the text is not JSON (or not UTF-8) or
// nests deeper than kMaxJsonDepth.
std::optional<Json> ParseJson(std::string_view text);

// The member of `object` whose name equals `name` ignoring ASCII case.
// Null when none, or when several match (then `ambiguous`): a reader that
// preferred one of them could see another request than the one checked.
const Json* FindMember(const Json& object, std::string_view name, bool& ambiguous);

}  // namespace trel::web
