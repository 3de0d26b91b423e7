/*
 * Parses outside JSON text only after a bracket count shows it nests no deeper than kMaxJsonDepth,
 * and turns the parser's exceptions into a returned fault.
 */
#include "json_text.h"

#include <fmt/format.h>

namespace haldrin {

int JsonDepth(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  // The scan goes no further than the opening bracket that passes limit.
  for (size_t i = 0; i < text.size() && deepest <= limit; ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

std::optional<JsonFault> ParseJsonText(std::string_view text, nlohmann::json& value) {
  if (JsonDepth(text, kMaxJsonDepth) > kMaxJsonDepth)
    return JsonFault{true, fmt::format("nested deeper than {} levels", kMaxJsonDepth)};
  try {
    value = nlohmann::json::parse(text);
    return std::nullopt;
  } catch (const nlohmann::json::exception& e) {
    // parse errors, and numbers beyond a double's range (out_of_range)
    return JsonFault{false, e.what()};
  }
}

}  // namespace haldrin
