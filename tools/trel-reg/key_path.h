// Full key paths as the tool's user writes them: a hive name
// (HKEY_CURRENT_USER or HKCU, HKEY_LOCAL_MACHINE or HKLM, HKEY_CLASSES_ROOT
// or HKCR, in any case) followed by "\" and the path below it.
// Thread contract: pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/registry/registry.h"

namespace trel::regtool {

struct KeyPath {
  registry::Hive hive;
  std::string path;  // below the hive, without leading or trailing "\"
};

std::optional<KeyPath> ParseKeyPath(std::string_view text);
// "HKEY_CURRENT_USER\path" (just the hive name for the root).
std::string FormatKeyPath(registry::Hive hive, std::string_view path);

}  // namespace trel::regtool
