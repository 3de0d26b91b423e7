/*
 * Keeps one process-wide table from handles to loggers under a single mutex. Handles count up from
 * 1 and are never reused. Outside code forwards records by handle and closes its handle when done.
 */
#include "log/custom_log.h"

#include <map>
#include <mutex>

namespace trel::log {
namespace {

struct Registry {
  std::mutex mutex;
  int64_t next = 1;
  std::map<int64_t, std::shared_ptr<CustomLogger>> loggers;
};

Registry& GetRegistry() {
  static Registry* registry = new Registry();  // outside code may log until the very end
  return *registry;
}

}  // namespace

int64_t RegisterCustomLogger(std::shared_ptr<CustomLogger> logger) {
  Registry& r = GetRegistry();
  std::lock_guard lock(r.mutex);
  int64_t handle = r.next++;
  r.loggers.emplace(handle, std::move(logger));
  return handle;
}

}  // namespace trel::log

extern "C" __attribute__((visibility("default"))) void PLOG_CustomLog(int64_t handle, int severity,
                                                                      const char* text) {
  // The logger is copied out under the lock and called after it is released. A concurrent Close
  // then cannot destroy it mid-call, and Log may itself register or close loggers.
  std::shared_ptr<trel::log::CustomLogger> logger;
  {
    auto& r = trel::log::GetRegistry();
    std::lock_guard lock(r.mutex);
    auto it = r.loggers.find(handle);
    // Unknown or closed handles are silently ignored.
    if (it == r.loggers.end()) return;
    logger = it->second;
  }
  logger->Log(severity, text == nullptr ? std::string_view("(null)") : std::string_view(text));
}

extern "C" __attribute__((visibility("default"))) void PLOG_CustomLog_Close(int64_t handle) {
  auto& r = trel::log::GetRegistry();
  std::lock_guard lock(r.mutex);
  r.loggers.erase(handle);
}
