// This product's fixed records: the processing library binding and the
// application record built at start.
#pragma once

#include <string>

#include "process/procloader/config.h"

namespace trel::app {

inline procloader::Config HaldrinLibrary() {
  return {.Name = "Haldrin", .Library = "veldor.haldrin", .Prefix = "haldrin_",
          .Shortname = "haldrin"};
}

inline constexpr const char* kProductName = "HALDRIN TREL";
inline constexpr const char* kTitle = "VELDOR HALDRIN (Asio Mode)";
inline constexpr const char* kLogName = "HALDRIN.asio";
inline constexpr const char* kVersion = "2.0.0";

}  // namespace trel::app
