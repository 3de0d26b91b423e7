#include "process/commands/raw_json.h"

#include <exception>
#include <nlohmann/json.hpp>
#include <string>

namespace trel::commands {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view text, size_t i) {
  while (i < text.size() && IsSpace(text[i])) ++i;
  return i;
}

// text[i] opens a string: the index after its closing quote.
size_t SkipString(std::string_view text, size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

// text[i] begins a value: the index after it.
size_t SkipValue(std::string_view text, size_t i) {
  if (i >= text.size()) return i;
  if (text[i] == '"') return SkipString(text, i);
  if (text[i] == '{' || text[i] == '[') {
    int depth = 0;
    while (i < text.size()) {
      char c = text[i];
      if (c == '"') {
        i = SkipString(text, i);
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
      ++i;
    }
    return i;
  }
  // A number or a literal.
  while (i < text.size() && !IsSpace(text[i]) && text[i] != ',' && text[i] != '}' &&
         text[i] != ']') {
    ++i;
  }
  return i;
}

// Whether the quoted member name `raw` names `key` (escapes decoded by the
// JSON parser).
bool NameIs(std::string_view raw, std::string_view key) {
  std::string_view inner = raw.substr(1, raw.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return inner == key;
  try {
    return nlohmann::json::parse(raw).get_ref<const std::string&>() == key;
  } catch (const std::exception&) {
    return false;
  }
}

// The value of member `key` of the object that `value` holds.
std::optional<std::string_view> Member(std::string_view value, std::string_view key) {
  size_t i = SkipSpace(value, 0);
  if (i >= value.size() || value[i] != '{') return std::nullopt;
  std::optional<std::string_view> found;
  i = SkipSpace(value, i + 1);
  while (i < value.size() && value[i] == '"') {
    size_t name_end = SkipString(value, i);
    std::string_view name = value.substr(i, name_end - i);
    i = SkipSpace(value, name_end);
    if (i >= value.size() || value[i] != ':') return std::nullopt;
    size_t begin = SkipSpace(value, i + 1);
    size_t end = SkipValue(value, begin);
    if (name.size() >= 2 && NameIs(name, key)) found = value.substr(begin, end - begin);
    i = SkipSpace(value, end);
    if (i < value.size() && value[i] == ',') i = SkipSpace(value, i + 1);
  }
  return found;
}

}  // namespace

std::optional<std::string_view> RawMember(std::string_view document,
                                          std::initializer_list<std::string_view> path) {
  // The parser skips a leading byte-order mark; so does this.
  if (document.starts_with("\xEF\xBB\xBF")) document.remove_prefix(3);
  std::optional<std::string_view> value = document;
  for (std::string_view key : path) {
    value = Member(*value, key);
    if (!value) return std::nullopt;
  }
  return value;
}

}  // namespace trel::commands
