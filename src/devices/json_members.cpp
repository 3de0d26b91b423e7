/*
 * Looks up JSON object members by name, preferring an exact match over an ASCII case-insensitive
 * one, and reads integer and text members with strict type checks.
 */
#include "devices/json_members.h"

#include <limits>

namespace trel::devices {
namespace {

// ASCII only: bytes outside A-Z compare as they are, so non-ASCII letters must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

const Json* Member(const Json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const Json* folded = nullptr;
  // Works in one pass. An exact key returns at once, while the first case-folded match in
  // insertion order is kept in case no exact key follows.
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == name) return &it.value();
    if (folded == nullptr && EqualFold(it.key(), name)) folded = &it.value();
  }
  return folded;
}

bool ReadInt(const Json& object, std::string_view name, int& out) {
  const Json* m = Member(object, name);
  if (m == nullptr || m->is_null()) return true;
  // Checked before the signed branch, which also accepts unsigned values and could wrap large
  // ones. For example, 3000000000 fails and leaves `out` unchanged. Floating values such as 2.0
  // fail at the next test.
  if (m->is_number_unsigned()) {
    auto v = m->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int>::max())) return false;
    out = static_cast<int>(v);
    return true;
  }
  if (!m->is_number_integer()) return false;
  auto v = m->get<int64_t>();
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return false;
  out = static_cast<int>(v);
  return true;
}

bool ReadText(const Json& object, std::string_view name, std::string& out) {
  const Json* m = Member(object, name);
  if (m == nullptr || m->is_null()) return true;
  if (!m->is_string()) return false;
  out = m->get<std::string>();
  return true;
}

}  // namespace trel::devices
