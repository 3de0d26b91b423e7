// Outside native code that has its own log writer forwards records to the
// host through the exported PLOG_CustomLog, naming a handle under which a
// host object is registered.
// Thread contract: any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace trel::log {

class CustomLogger {
 public:
  virtual ~CustomLogger() = default;
  virtual void Log(int severity, std::string_view text) = 0;
};

// Registers a logger and returns its handle (never 0).
int64_t RegisterCustomLogger(std::shared_ptr<CustomLogger> logger);

}  // namespace trel::log

extern "C" {
void PLOG_CustomLog(int64_t handle, int severity, const char* text);
void PLOG_CustomLog_Close(int64_t handle);
}
