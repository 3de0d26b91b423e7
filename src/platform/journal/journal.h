// The event log of the product's components: entries of one source (the
// journal's SYSLOG_IDENTIFIER) read from the systemd journal, or from the
// journal files in $TREL_JOURNAL_DIR when it is set. This program only
// reads; other components write.
//
//   auto log = journal::OpenLog("HALDRIN.asio");
//   (*log)->Notify(now - 60s, [](const journal::EventRecord& r) { ... });
//   ...
//   (*log)->Close();  // ends the watch before the reader goes
//
// Thread contract: GetNext and GetPrevious on one thread at a time; Notify
// reads and watches on a thread of its own (a journal handle belongs to one
// thread, so the watch opens its own); the callback runs on that thread.
// Close from any thread but the callback's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace trel::journal {

inline constexpr Sentinel kOpenFailed{"Failed to open eventlog"};
inline constexpr Sentinel kNotifyFailed{"Notify Change failed"};

// The levels of the classic event log, from the journal's PRIORITY: 0-3
// error, 4 warning, 5-6 information, 7 (debug) the audit level that shows
// "??". An entry without PRIORITY counts as information, as journalctl
// shows it.
inline constexpr int kLevelError = 1;
inline constexpr int kLevelWarning = 2;
inline constexpr int kLevelInfo = 4;
inline constexpr int kLevelOther = 8;

int LevelFromPriority(std::optional<int> priority);
// "ERROR", "WARNING", "INFO", or "??".
std::string_view LevelText(int level);

struct EventRecord {
  std::chrono::system_clock::time_point stamp;  // the entry's realtime stamp
  int level = kLevelInfo;
  std::string message;  // MESSAGE as written (bytes)
};

using RecordCallback = std::function<void(const EventRecord&)>;

class EventLog {
 public:
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // The next entry of the source going forwards (from the oldest), none at
  // the end.
  std::optional<EventRecord> GetNext();
  // The next entry going backwards from where the reader stands (from the
  // newest when it has not moved yet), none at the start.
  std::optional<EventRecord> GetPrevious();

  // Delivers the source's entries stamped at or after `since`, in order,
  // then every new one as it is written, on a thread of its own. Returns
  // once the existing entries have been delivered. One watch per log: a
  // second call does nothing. Errors: kNotifyFailed.
  Status Notify(std::chrono::system_clock::time_point since, RecordCallback callback);

  // Ends the watch (waiting for a callback in progress) and closes the
  // reader. Idempotent.
  void Close();

  const std::string& Source() const { return source_; }

 private:
  friend Result<std::unique_ptr<EventLog>> OpenLog(std::string_view source);
  struct Reader;
  struct Watch;
  EventLog() = default;

  std::string source_;
  std::string directory_;  // $TREL_JOURNAL_DIR at open, empty: the local journal
  std::unique_ptr<Reader> reader_;
  std::unique_ptr<Watch> watch_;
};

// Opens the reader for `source`. Errors: kOpenFailed (with the reason).
Result<std::unique_ptr<EventLog>> OpenLog(std::string_view source);

}  // namespace trel::journal
