/*
 * Splits user key text at its first backslash into a hive, matched without regard to ASCII case
 * against the long and short names, and a path with outer backslashes trimmed; FormatKeyPath
 * builds the reverse.
 */
#include "tools/trel-reg/key_path.h"

#include <array>
#include <utility>

namespace trel::regtool {

namespace {

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // ASCII only: 'a' (97) minus 32 gives 'A' (65); non-letters and bytes above 127 compare
    // unchanged.
    auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
    if (up(a[i]) != up(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<KeyPath> ParseKeyPath(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, registry::Hive>, 6> kHives = {{
      {"HKEY_CURRENT_USER", registry::Hive::kCurrentUser},
      {"HKCU", registry::Hive::kCurrentUser},
      {"HKEY_LOCAL_MACHINE", registry::Hive::kLocalMachine},
      {"HKLM", registry::Hive::kLocalMachine},
      {"HKEY_CLASSES_ROOT", registry::Hive::kClassesRoot},
      {"HKCR", registry::Hive::kClassesRoot},
  }};
  size_t sep = text.find('\\');
  std::string_view root = text.substr(0, sep);
  // With no backslash the whole text is the hive name and the path is empty, so "HKLM" names the
  // hive root.
  std::string_view rest = sep == std::string_view::npos ? std::string_view() : text.substr(sep + 1);
  while (!rest.empty() && rest.front() == '\\') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '\\') rest.remove_suffix(1);
  for (const auto& [name, hive] : kHives) {
    // For example, "hkcu\Software\X\" gives kCurrentUser with "Software\X".
    if (SameText(root, name)) return KeyPath{hive, std::string(rest)};
  }
  return std::nullopt;
}

std::string FormatKeyPath(registry::Hive hive, std::string_view path) {
  std::string text(registry::HiveName(hive));
  if (!path.empty()) text += "\\" + std::string(path);
  return text;
}

}  // namespace trel::regtool
