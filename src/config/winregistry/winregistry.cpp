/*
 * Holds the out-of-line pieces the record mapper shares: the message text of a type-mismatch
 * error, parsing of the `registry` tag, striking of subkey names without regard to ASCII case, and
 * subtree deletion that counts an absent subkey as success.
 */
#include "config/winregistry/winregistry.h"

#include <algorithm>

namespace trel::winregistry {

std::string UnmarshalTypeError::Message() const {
  std::string text = "reg: cannot unmarshal " + Value + " into ";
  if (!Struct.empty() || !Field.empty()) {
    // For example, Value "string" into Parameters.Port of Type "int32" reads "reg: cannot
    // unmarshal string into Parameters.Port of type int32".
    text += Struct + "." + Field + " of type " + Type;
  } else {
    text += "value of type " + Type;
  }
  return text;
}

namespace detail {

// Only a tag of exactly "-" skips. ",embed" keeps the field's own name, unknown options are
// ignored, and "-,omitempty" names the field "-".
Tag ParseTag(std::string_view field_name, std::string_view tag) {
  Tag t;
  if (tag == "-") {
    t.skip = true;
    return t;
  }
  size_t comma = tag.find(',');
  t.name = tag.substr(0, comma);
  if (t.name.empty()) t.name = field_name;
  while (comma != std::string_view::npos) {
    size_t next = tag.find(',', comma + 1);
    std::string_view option = tag.substr(
        comma + 1, next == std::string_view::npos ? std::string_view::npos : next - comma - 1);
    if (option == "omitempty") t.omitempty = true;
    if (option == "embed") t.embed = true;
    comma = next;
  }
  return t;
}

namespace {

// Compares ASCII letters without case, as registry names are compared, so "Count" matches "COUNT".
bool SameName(std::string_view a, std::string_view b) {
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return upper(x) == upper(y); });
}

}  // namespace

void Strike(std::vector<std::string>& names, std::string_view name) {
  std::erase_if(names, [&](const std::string& n) { return SameName(n, name); });
}

Status DeleteTree(const registry::Key& key, std::string_view name) {
  auto st = key.DeleteSubKeyTree(name);
  if (!st && st.error().Is(registry::kNotFound)) return Ok();
  return st;
}

}  // namespace detail
}  // namespace trel::winregistry
