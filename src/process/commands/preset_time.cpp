/*
 * Parses the engine's preset time stamps and writes them back. Parse tries the RFC 3339 form first
 * and then the space-separated form. Both read the date and clock through Cursor and ReadDateTime
 * into Fields, and ToUtc checks ranges and subtracts the offset to get a UTC point. String adds
 * the stored offset back, so a value prints in the zone it was read in.
 */
#include "process/commands/preset_time.h"

#include <fmt/format.h>

#include <cctype>

namespace trel::commands {
namespace {

using namespace std::chrono;

// Shape failures carry only this sentinel; Parse tells them from range errors by their text.
inline constexpr Sentinel kBadTime{"parsing time"};

// A small cursor over the text; every reader fails without moving on error.
struct Cursor {
  std::string_view text;
  size_t pos = 0;

  // All the digits are checked before `pos` or `value` change, so "2a" fails with both untouched;
  // on "2024-05" Digits(4) gives 2024 and leaves pos at 4.
  bool Digits(int count, int& value) {
    if (pos + count > text.size()) return false;
    int v = 0;
    for (int i = 0; i < count; ++i) {
      char c = text[pos + i];
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
      v = v * 10 + (c - '0');
    }
    value = v;
    pos += count;
    return true;
  }
  bool Char(char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
  }
  bool AnyOf(std::string_view chars, char& c) {
    if (pos >= text.size() || chars.find(text[pos]) == chars.npos) return false;
    c = text[pos++];
    return true;
  }
  bool End() const { return pos == text.size(); }
};

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t micros = 0;
};

// YYYY-MM-DD<sep>HH:MM:SS[.fraction]
bool ReadDateTime(Cursor& c, std::string_view separators, Fields& f) {
  char sep;
  if (!(c.Digits(4, f.year) && c.Char('-') && c.Digits(2, f.month) && c.Char('-') &&
        c.Digits(2, f.day) && c.AnyOf(separators, sep) && c.Digits(2, f.hour) && c.Char(':') &&
        c.Digits(2, f.minute) && c.Char(':') && c.Digits(2, f.second))) {
    return false;
  }
  // A comma is accepted as well as a point. Digits past the sixth are consumed but dropped, and a
  // shorter fraction is scaled up: ".5" gives micros 5, then 500000 after five multiplications;
  // ".1234567" gives 123456.
  if (c.Char('.') || c.Char(',')) {
    int digits = 0;
    int d;
    while (c.Digits(1, d)) {
      if (digits < 6) f.micros = f.micros * 10 + d;
      ++digits;
    }
    if (digits == 0) return false;
    for (int i = digits; i < 6; ++i) f.micros *= 10;
  }
  return true;
}

Result<PresetTime::TimePoint> ToUtc(const Fields& f, int offset_minutes, std::string_view text) {
  year_month_day date{year{f.year}, month{static_cast<unsigned>(f.month)},
                      day{static_cast<unsigned>(f.day)}};
  // date.ok() rejects days such as February 30, and second 60 is rejected too.
  if (!date.ok() || f.hour > 23 || f.minute > 59 || f.second > 59) {
    return Fail(Error(kBadTime, fmt::format("parsing time \"{}\": value out of range", text)));
  }
  auto local = sys_days(date) + hours(f.hour) + minutes(f.minute) + seconds(f.second) +
               microseconds(f.micros);
  // Local minus offset: 10:20:30 at +02:00 (120 minutes) is 08:20:30 UTC.
  return PresetTime::TimePoint(local - minutes(offset_minutes));
}

Result<PresetTime> ParseRfc3339(std::string_view text) {
  Cursor c{text};
  Fields f;
  if (!ReadDateTime(c, "Tt", f)) return Fail(kBadTime);
  int offset = 0;
  char sign;
  if (c.Char('Z') || c.Char('z')) {
    offset = 0;
  } else if (c.AnyOf("+-", sign)) {
    int h, m;
    if (!(c.Digits(2, h) && c.Char(':') && c.Digits(2, m)) || h > 23 || m > 59) {
      return Fail(kBadTime);
    }
    offset = (sign == '-' ? -1 : 1) * (h * 60 + m);
  } else {
    return Fail(kBadTime);
  }
  if (!c.End()) return Fail(kBadTime);
  auto utc = ToUtc(f, offset, text);
  if (!utc) return Fail(utc.error());
  return PresetTime(*utc, offset);
}

Result<PresetTime> ParseSpaced(std::string_view text) {
  Cursor c{text};
  Fields f;
  // The spaced form has no zone and is taken as UTC, offset 0.
  if (!ReadDateTime(c, " ", f) || !c.End()) return Fail(kBadTime);
  auto utc = ToUtc(f, 0, text);
  if (!utc) return Fail(utc.error());
  return PresetTime(*utc, 0);
}

}  // namespace

PresetTime::PresetTime() : utc_(sys_days(year{1} / January / 1)) {}

Result<PresetTime> PresetTime::Parse(std::string_view text) {
  if (auto t = ParseRfc3339(text)) return t;
  auto spaced = ParseSpaced(text);
  if (spaced) return spaced;
  // Only an error whose text differs from the bare sentinel is passed on as it is; from the spaced
  // form that means the right shape with a value out of range. Every other failure gets the
  // message naming both forms.
  if (spaced.error().Text() != kBadTime.text) return spaced;
  return Fail(Error(kBadTime, fmt::format("parsing time \"{}\": not RFC 3339 nor "
                                          "\"YYYY-MM-DD hh:mm:ss\"",
                                          text)));
}

std::string PresetTime::String() const {
  // The floor to seconds drops the microseconds, and adding the offset makes the clock read as
  // written: UTC 08:20:30 with offset 120 prints 10:20:30+02:00; offset -330 prints -05:30.
  auto local = floor<seconds>(utc_) + minutes(offset_minutes_);
  auto days_part = floor<days>(local);
  year_month_day date{days_part};
  hh_mm_ss clock{local - days_part};
  std::string zone = "Z";
  if (offset_minutes_ != 0) {
    int m = offset_minutes_ < 0 ? -offset_minutes_ : offset_minutes_;
    zone = fmt::format("{}{:02}:{:02}", offset_minutes_ < 0 ? '-' : '+', m / 60, m % 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(), zone);
}

}  // namespace trel::commands
