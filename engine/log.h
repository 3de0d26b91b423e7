// Engine logging: every line goes to the host's callback, filtered by the
// severity the host set. Lines written before the host installed its callback
// (for instance refusals of environment values at load) are kept, at most a
// few dozen, and handed over when the callback arrives.
// Thread contract: any control or library thread; never from the real-time
// path (formatting allocates).
#pragma once

#include <fmt/format.h>

#include <string>
#include <utility>

#include "trel/abi/processing_library.h"

namespace haldrin {

void SetLogCallback(trel_log_callback callback);
void SetLogSeverity(int severity);
bool LogEnabled(int severity);
void LogText(int severity, const std::string& text);

template <typename... Args>
void Log(int severity, fmt::format_string<Args...> format, Args&&... args) {
  if (!LogEnabled(severity)) return;
  LogText(severity, fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace haldrin
