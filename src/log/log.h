// The logging front: every diagnostic line of the program goes through here.
//
//   trel::log::Init(threshold);                 // once, at start
//   trel::log::Level(log::kWarn, "x {}", y);    // formatted with {fmt}
//   trel::log::Verbose("..."); trel::log::Fatal("...");  // Fatal exits 1
//   trel::log::WriteQueued(log::kWarn, "...");  // from threads that must not block
//
// A record is written when its severity is not above the threshold; before
// Init nothing is written and DEBUG never is. Lines go to standard error as
// "YYYY-MM-DD HH:MM:SS.mmm SEVER message" in local time, coloured when
// standard error is a terminal.
// Thread contract: any thread may log. Level/Write block briefly on the
// console writer's lock; threads that must not block (real-time and driver
// threads) use WriteQueued only, which never waits and never allocates (the
// drainer writes the record later; a full ring drops it and counts it).
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <string_view>
#include <utility>

#include "base/format.h"

namespace trel::log {

enum Severity : int {
  kNone = 0,
  kFatal = 1,
  kError = 2,
  kWarn = 3,
  kInfo = 4,
  kVerb = 5,
  kVerb2 = 6,
  kVerb3 = 7,
  kVerb4 = 8,
  kVerb5 = 9,
  kDebug = 10,
};

// The name printed in a line: "FATAL" ... "VERB5", "DEBUG"; others "NONE".
std::string_view SeverityName(int severity);

// Creates the main logger with this threshold and its console writer; a
// later call changes the threshold (of the queued logger too).
void Init(int threshold);
// Turns on the queued logger and starts its drainer (every 10 ms) once.
void EnableAsync();
// The main logger's threshold; 0 before Init.
int Threshold();

// Writes one record through the main logger (no formatting).
void Write(int severity, std::string_view text);
// Queues one record for the drainer; never blocks. False when dropped
// (queued mode off, above the threshold, or the ring full).
bool WriteQueued(int severity, std::string_view text) noexcept;
// Writes every record queued before the call, waiting for a drain that runs
// on another thread; gives up after `bound` (false) so that a stalled
// standard error or a flood of records cannot hold the caller.
bool Flush(std::chrono::milliseconds bound);

template <typename... Args>
void Level(int severity, fmt::format_string<Args...> format, Args&&... args) {
  if (severity > Threshold()) return;
  Write(severity, fmt::vformat(format, fmt::make_format_args(args...)));
}

template <typename... Args>
void Verbose(fmt::format_string<Args...> format, Args&&... args) {
  Level(kVerb, format, std::forward<Args>(args)...);
}

// Writes the queued records (for at most 2 seconds), then the FATAL
// line, and ends the process with exit code 1.
[[noreturn]] void ExitFatal(std::string_view text);

template <typename... Args>
[[noreturn]] void Fatal(fmt::format_string<Args...> format, Args&&... args) {
  ExitFatal(fmt::vformat(format, fmt::make_format_args(args...)));
}

}  // namespace trel::log
