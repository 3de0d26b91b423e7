/*
 * Bounds the nesting of untrusted JSON with a cheap character scan before nlohmann parses it
 * without exceptions, and looks up object members by case-insensitive name, reporting ambiguity
 * instead of picking one.
 */
#include "web/json_text.h"

#include "web/http_message.h"

namespace trel::web {
namespace {

// Counts open brackets outside strings, skipping the character after each backslash so an escaped
// quote does not end a string. With limit 1, "[[1]]" reaches depth 2 and fails, while "[\"[[\"]"
// stays at 1. Closers are not matched against openers; the parser judges that afterwards.
bool DepthWithin(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

}  // namespace

std::optional<Json> ParseJson(std::string_view text) {
  if (!DepthWithin(text, kMaxJsonDepth)) return std::nullopt;
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// A linear scan over all members, so with "Id" and "id" both present the result is null with
// ambiguous set, even though either would match.
const Json* FindMember(const Json& object, std::string_view name, bool& ambiguous) {
  ambiguous = false;
  if (!object.is_object()) return nullptr;
  const Json* found = nullptr;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!EqualsNoCase(it.key(), name)) continue;
    if (found != nullptr) {
      ambiguous = true;
      return nullptr;
    }
    found = &it.value();
  }
  return found;
}

}  // namespace trel::web
