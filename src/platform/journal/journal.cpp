// The journal reader and its watch.
#include "platform/journal/journal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <future>
#include <thread>
#include <utility>

#include "log/log.h"

namespace trel::journal {
namespace {

constexpr std::string_view kDirectoryVariable = "TREL_JOURNAL_DIR";

// The sentinel's text with the system's reason.
Error Failure(const Sentinel& kind, int code) {
  // The result carries the sentinel text, then ": " and the system's text for the code.
  return Error(kind, std::string(kind.text) + ": " + ErrnoText(code), code);
}

// Owns one sd_journal handle.
struct JournalHandle {
  sd_journal* j = nullptr;
  JournalHandle() = default;
  JournalHandle(const JournalHandle&) = delete;
  JournalHandle& operator=(const JournalHandle&) = delete;
  ~JournalHandle() { Close(); }
  // Resetting to null lets Close run again, so both an explicit Close and the destructor are
  // harmless.
  void Close() {
    if (j != nullptr) sd_journal_close(j);
    j = nullptr;
  }
};

// Opens the journal (the folder's files, or the local machine's journal:
// the system's and this user's) restricted to the entries of `source`.
Status Open(JournalHandle& handle, const std::string& directory, const std::string& source) {
  // The handle is set back to null on failure, so the handle's destructor never closes a handle
  // that did not open.
  int r = directory.empty() ? sd_journal_open(&handle.j, SD_JOURNAL_LOCAL_ONLY)
                            : sd_journal_open_directory(&handle.j, directory.c_str(), 0);
  if (r < 0) {
    handle.j = nullptr;
    return Fail(Failure(kOpenFailed, -r));
  }
  const std::string match = "SYSLOG_IDENTIFIER=" + source;
  // With this match, sd_journal_next and sd_journal_previous skip the entries of every other
  // identifier.
  r = sd_journal_add_match(handle.j, match.data(), match.size());
  if (r < 0) {
    handle.Close();
    return Fail(Failure(kOpenFailed, -r));
  }
  return Ok();
}

// A field's value ("NAME=value" in the journal), none when absent.
std::optional<std::string_view> Field(sd_journal* j, const char* name) {
  const void* data = nullptr;
  size_t length = 0;
  if (sd_journal_get_data(j, name, &data, &length) < 0) return std::nullopt;
  std::string_view field(static_cast<const char*>(data), length);
  const size_t eq = field.find('=');
  // sd_journal_get_data returns the whole "NAME=value" pair, so the value starts after the first
  // "=".
  if (eq == std::string_view::npos) return std::nullopt;
  return field.substr(eq + 1);
}

// The entry the handle stands on; the match already keeps other sources out.
EventRecord ReadEntry(sd_journal* j) {
  EventRecord record;
  uint64_t usec = 0;
  if (sd_journal_get_realtime_usec(j, &usec) >= 0) {
    record.stamp = std::chrono::system_clock::time_point(std::chrono::microseconds(usec));
  }
  std::optional<int> priority;
  if (auto text = Field(j, "PRIORITY")) {
    int value = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    // The whole text must parse, so "3x" or an empty value counts as no priority and becomes
    // information.
    if (ec == std::errc() && end == text->data() + text->size()) priority = value;
  }
  record.level = LevelFromPriority(priority);
  if (auto message = Field(j, "MESSAGE")) record.message = std::string(*message);
  return record;
}

}  // namespace

// For example, priority 2 gives kLevelError, 4 gives kLevelWarning, 6 gives kLevelInfo, and 7 or a
// negative value gives kLevelOther.
int LevelFromPriority(std::optional<int> priority) {
  if (!priority) return kLevelInfo;
  if (*priority >= 0 && *priority <= 3) return kLevelError;
  if (*priority == 4) return kLevelWarning;
  if (*priority == 5 || *priority == 6) return kLevelInfo;
  return kLevelOther;
}

std::string_view LevelText(int level) {
  switch (level) {
    case kLevelError:
      return "ERROR";
    case kLevelWarning:
      return "WARNING";
    case kLevelInfo:
      return "INFO";
    default:
      return "??";
  }
}

struct EventLog::Reader {
  JournalHandle handle;
  // This records whether the reader has stepped yet. GetPrevious starts from the tail only before
  // the first step; after a GetNext it steps back from where the reader stands.
  bool moved = false;
};

// The watch's thread owns its own handle; `stop` (an eventfd) wakes it.
struct EventLog::Watch {
  int stop = -1;
  std::thread thread;

  ~Watch() { End(); }
  void End() {
    if (thread.joinable()) {
      // Writing to the eventfd makes the watch's poll report POLLIN on fds[0], which ends its loop
      // before the join.
      const uint64_t one = 1;
      // An eventfd write of 8 bytes only fails on overflow, which one write cannot reach.
      (void)!write(stop, &one, sizeof one);
      thread.join();
    }
    // The eventfd is closed only after the join, because the watch thread polls it until it
    // returns.
    if (stop >= 0) close(stop);
    stop = -1;
  }
};

EventLog::~EventLog() { Close(); }

std::optional<EventRecord> EventLog::GetNext() {
  if (!reader_ || reader_->handle.j == nullptr) return std::nullopt;
  reader_->moved = true;
  if (sd_journal_next(reader_->handle.j) <= 0) return std::nullopt;
  return ReadEntry(reader_->handle.j);
}

std::optional<EventRecord> EventLog::GetPrevious() {
  if (!reader_ || reader_->handle.j == nullptr) return std::nullopt;
  if (!reader_->moved) {
    reader_->moved = true;
    // A fresh handle stands before the first entry, so without this seek a first GetPrevious would
    // find nothing.
    if (sd_journal_seek_tail(reader_->handle.j) < 0) return std::nullopt;
  }
  if (sd_journal_previous(reader_->handle.j) <= 0) return std::nullopt;
  return ReadEntry(reader_->handle.j);
}

Status EventLog::Notify(std::chrono::system_clock::time_point since, RecordCallback callback) {
  // A running watch is kept; the new since and callback are ignored.
  if (watch_) return Ok();
  auto watch = std::make_unique<Watch>();
  // The eventfd is made here, not on the thread, so End can signal and close it without knowing
  // whether the thread got far.
  watch->stop = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (watch->stop < 0) {
    return Fail(Failure(kNotifyFailed, errno));
  }
  // Notify blocks on this future until the thread has delivered the existing entries or has
  // failed.
  std::promise<Status> started;
  std::future<Status> caught_up = started.get_future();
  const int stop = watch->stop;
  watch->thread = std::thread([this, since, stop, callback = std::move(callback),
                               started = std::move(started)]() mutable {
    JournalHandle handle;
    if (auto opened = Open(handle, directory_, source_); !opened) {
      started.set_value(Fail(opened.error().Wrap(kNotifyFailed.text)));
      return;
    }
    sd_journal* j = handle.j;
    const int fd = sd_journal_get_fd(j);
    if (fd < 0) {
      started.set_value(Fail(Failure(kNotifyFailed, -fd)));
      return;
    }
    const auto since_usec =
        std::chrono::duration_cast<std::chrono::microseconds>(since.time_since_epoch()).count();
    // A zero or earlier since leaves the handle at the head, so all entries are replayed. The seek
    // only positions the handle, and the stamp test below keeps out any entry before since.
    if (since_usec > 0) sd_journal_seek_realtime_usec(j, static_cast<uint64_t>(since_usec));
    while (sd_journal_next(j) > 0) {
      EventRecord record = ReadEntry(j);
      if (record.stamp >= since) callback(record);
    }
    // From here on, Notify has returned, and the callback runs only for entries that arrive later.
    started.set_value(Ok());

    for (;;) {
      std::array<pollfd, 2> fds{pollfd{stop, POLLIN, 0},
                                pollfd{fd, static_cast<short>(sd_journal_get_events(j)), 0}};
      uint64_t timeout_usec = 0;
      int timeout_ms = -1;
      // The timeout is an absolute monotonic time in microseconds, and UINT64_MAX means none, so
      // poll waits forever. Rounding up turns 1500 microseconds left into 2 ms rather than 1 ms,
      // so poll does not wake early.
      if (sd_journal_get_timeout(j, &timeout_usec) >= 0 && timeout_usec != UINT64_MAX) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const uint64_t now_usec =
            static_cast<uint64_t>(now.tv_sec) * 1000000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
        timeout_ms =
            timeout_usec > now_usec ? static_cast<int>((timeout_usec - now_usec + 999) / 1000) : 0;
      }
      if (poll(fds.data(), fds.size(), timeout_ms) < 0) {
        if (errno == EINTR) continue;
        log::Level(log::kError, "Notify stopped: {}", ErrnoText());
        return;
      }
      // A stop signal wins over pending journal changes, so no callback starts after End has asked
      // to stop.
      if ((fds[0].revents & POLLIN) != 0) return;
      // After each wake, sd_journal_process must run before new entries become readable through
      // sd_journal_next.
      const int change = sd_journal_process(j);
      if (change < 0) {
        log::Level(log::kError, "Notify stopped: {}", ErrnoText(-change));
        return;
      }
      while (sd_journal_next(j) > 0) callback(ReadEntry(j));
    }
  });
  Status st = caught_up.get();
  if (!st) return st;  // the watch ends with `watch`; a later call may try again
  // The watch is kept only once the thread has caught up. On failure the local unique_ptr ends it,
  // which joins the thread.
  watch_ = std::move(watch);
  return Ok();
}

void EventLog::Close() {
  // The watch ends first, and End joins its thread. The reader's handle is a separate one and is
  // closed after that.
  if (watch_) watch_->End();
  watch_.reset();
  if (reader_) reader_->handle.Close();
}

Result<std::unique_ptr<EventLog>> OpenLog(std::string_view source) {
  std::unique_ptr<EventLog> log(new EventLog());
  log->source_ = std::string(source);
  // The variable is read once, at open, so the reader and a later watch use the same folder.
  if (const char* dir = std::getenv(std::string(kDirectoryVariable).c_str()); dir != nullptr) {
    log->directory_ = dir;
  }
  log->reader_ = std::make_unique<EventLog::Reader>();
  if (auto opened = Open(log->reader_->handle, log->directory_, log->source_); !opened) {
    return Fail(opened.error());
  }
  return log;
}

}  // namespace trel::journal
