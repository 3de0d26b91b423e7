// This product's fixed records: the processing library binding and the
// application record built at start.
#pragma once

#include <string>

#include "process/plugins/known_libraries.h"
#include "process/procloader/config.h"

namespace trel::app {

// The processing library this product drives: the first of the known ones.
inline procloader::Config HaldrinLibrary() { return plugins::HaldrinProcess(); }

inline constexpr const char* kProductName = "HALDRIN TREL";
inline constexpr const char* kTitle = "VELDOR HALDRIN (Asio Mode)";
inline constexpr const char* kLogName = "HALDRIN.asio";
inline constexpr const char* kVersion = "2.0.0";

}  // namespace trel::app
