// The host logger: the one object that receives the processing library's
// log lines. The library calls the exported go_log from any of its threads,
// at any time, including while the logger is being replaced; the slot is
// guarded by a reader/writer lock, and a line that arrives before any logger
// is registered is dropped.
#pragma once

#include <memory>
#include <string_view>

namespace trel::procloader {

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Log(int severity, std::string_view text) = 0;
};

// Replaces the process-wide logger (null: none) under the writer lock.
void SetHostLogger(std::shared_ptr<Logger> logger);

}  // namespace trel::procloader

extern "C" void go_log(int severity, const char* text);
