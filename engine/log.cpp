/*
 * Delivers log lines to the host callback. While no callback is set, up to kMaxEarlyLines lines
 * are kept in a process-wide state, then replayed, filtered, when one is installed.
 */
#include "log.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace haldrin {
namespace {

constexpr size_t kMaxEarlyLines = 64;

struct LogState {
  std::mutex mu;  // guards early and the swap of the callback
  std::vector<std::pair<int, std::string>> early;
  std::atomic<trel_log_callback> callback{nullptr};
  std::atomic<int> severity{TREL_LOG_INFO};
};

LogState& State() {
  static LogState* state = new LogState();  // never destroyed: threads may log at exit
  return *state;
}

}  // namespace

void SetLogCallback(trel_log_callback callback) {
  LogState& s = State();
  std::vector<std::pair<int, std::string>> early;
  {
    std::lock_guard lock(s.mu);
    s.callback.store(callback);
    // Setting null keeps the buffer. Buffered lines are replayed outside the lock.
    if (callback != nullptr) early.swap(s.early);
  }
  for (const auto& [severity, text] : early) {
    if (LogEnabled(severity)) callback(severity, text.c_str());
  }
}

void SetLogSeverity(int severity) { State().severity.store(severity); }

bool LogEnabled(int severity) {
  // DEBUG is never written; NONE switches everything off.
  return severity > TREL_LOG_NONE && severity < TREL_LOG_DEBUG &&
         severity <= State().severity.load();
}

void LogText(int severity, const std::string& text) {
  LogState& s = State();
  trel_log_callback callback = s.callback.load();
  if (callback != nullptr) {
    callback(severity, text.c_str());
    return;
  }
  std::lock_guard lock(s.mu);
  // Rechecked under the lock: a line racing SetLogCallback either lands in the buffer before the
  // swap or goes to the new callback.
  callback = s.callback.load();
  if (callback != nullptr) {
    callback(severity, text.c_str());
  } else if (s.early.size() < kMaxEarlyLines) {
    s.early.emplace_back(severity, text);
  }
}

}  // namespace haldrin
