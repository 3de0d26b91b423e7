// The logging front: every diagnostic line of the program goes through here.
//
//   trel::log::Init(threshold);                 // once, at start
//   trel::log::Level(log::kWarn, "x {}", y);    // formatted with {fmt}
//   trel::log::Verbose("..."); trel::log::Fatal("...");  // Fatal exits 1
//
// A record is written when its severity is not above the threshold; before
// Init nothing is written and DEBUG never is. Lines go to standard error as
// "YYYY-MM-DD HH:MM:SS.mmm SEVER message" in local time, coloured when
// standard error is a terminal.
// Thread contract: any thread may log. Level/Write block briefly on the
// console writer's lock; threads that must not block use WriteQueued, which
// never waits and never allocates (the drainer writes the record later).
#pragma once

#include <fmt/format.h>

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

// Creates the main logger with this threshold and its console writer.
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

template <typename... Args>
void Level(int severity, fmt::format_string<Args...> format, Args&&... args) {
  if (severity > Threshold()) return;
  Write(severity, fmt::vformat(format, fmt::make_format_args(args...)));
}

template <typename... Args>
void Verbose(fmt::format_string<Args...> format, Args&&... args) {
  Level(kVerb, format, std::forward<Args>(args)...);
}

[[noreturn]] void ExitFatal();

template <typename... Args>
[[noreturn]] void Fatal(fmt::format_string<Args...> format, Args&&... args) {
  Level(kFatal, format, std::forward<Args>(args)...);
  ExitFatal();
}

}  // namespace trel::log
