// The point in time of a preset's creation or change, as the engine writes
// it: RFC 3339 with a numeric offset or Z (2024-05-01T10:20:30+02:00), or
// date and time separated by a space (2024-05-01 10:20:30), taken as UTC.
// Written back as RFC 3339 in the offset it was read with.
// Thread contract: a value type, any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace trel::commands {

class PresetTime {
 public:
  using TimePoint = std::chrono::sys_time<std::chrono::microseconds>;

  // The zero time, 0001-01-01T00:00:00Z.
  PresetTime();
  PresetTime(TimePoint utc, int offset_minutes) : utc_(utc), offset_minutes_(offset_minutes) {}

  // Error: a text naming what did not fit either form.
  static Result<PresetTime> Parse(std::string_view text);

  TimePoint Utc() const { return utc_; }
  int OffsetMinutes() const { return offset_minutes_; }
  bool IsZero() const { return *this == PresetTime(); }
  // RFC 3339 in the original offset ("Z" for UTC), whole seconds.
  std::string String() const;

  bool operator==(const PresetTime&) const = default;

 private:
  TimePoint utc_;
  int offset_minutes_ = 0;
};

}  // namespace trel::commands
