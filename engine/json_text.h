// JSON texts that come from outside the library (requests, imported preset
// contents, preset and state files). Copying, comparing and printing a JSON
// value recurse once per level of nesting, so a text is parsed only when it
// nests no deeper than anything the library reads ever needs: a request with
// an imported preset is six levels deep.
// Thread contract: pure functions, any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace haldrin {

inline constexpr int kMaxJsonDepth = 16;

// The deepest nesting of arrays and objects in the text, counting brackets
// outside strings; stops counting once it passes `limit`.
int JsonDepth(std::string_view text, int limit);

struct JsonFault {
  bool too_deep = false;
  std::string reason;  // the parser's text, or "nested deeper than 16 levels"
};

// The value, or why the text is not one: too deep, not JSON, or a number out
// of range. Throws only when memory runs out.
std::optional<JsonFault> ParseJsonText(std::string_view text, nlohmann::json& value);

}  // namespace haldrin
