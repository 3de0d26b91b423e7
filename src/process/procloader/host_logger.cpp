/*
 * Holds the one host logger in a slot that is never freed and is guarded by a reader/writer lock.
 * SetHostLogger writes the slot, go_log reads it from library threads, and Process::RegisterLogger
 * installs both the logger and the library callback.
 */
#include "process/procloader/host_logger.h"

#include <mutex>
#include <shared_mutex>
#include <string>

#include "process/procloader/process.h"

namespace trel::procloader {
namespace {

struct Slot {
  std::shared_mutex mutex;
  std::shared_ptr<Logger> logger;
};

Slot& GetSlot() {
  static Slot* slot = new Slot();  // lives to the very end: library threads may still log
  return *slot;
}

}  // namespace

void SetHostLogger(std::shared_ptr<Logger> logger) {
  Slot& slot = GetSlot();
  std::unique_lock lock(slot.mutex);
  slot.logger = std::move(logger);
}

void Process::RegisterLogger(std::shared_ptr<Logger> logger) {
  used_logger_ = logger;
  SetHostLogger(std::move(logger));
  // The logger is stored before the callback is handed over, so the library's first lines already
  // find it.
  if (basic.SetLoggerCallback != nullptr) basic.SetLoggerCallback(&go_log);
}

void Process::SetLogSeverity(int severity) {
  log_severity_ = severity;
  if (basic.SetLogSeverity != nullptr) basic.SetLogSeverity(severity);
}

}  // namespace trel::procloader

extern "C" __attribute__((visibility("default"))) void go_log(int severity, const char* text) {
  auto& slot = trel::procloader::GetSlot();
  std::shared_lock lock(slot.mutex);
  if (!slot.logger) return;
  // A null text is logged as "(null)". The shared lock is held through Log, so the logger cannot
  // be replaced in the middle of a line.
  std::string copy = text == nullptr ? std::string("(null)") : std::string(text);
  slot.logger->Log(severity, copy);
}
