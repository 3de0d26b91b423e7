/*
 * Converts between doubles or 64-bit integers and their stored text. FormatFloat writes the
 * shortest fixed-notation form, with the words NaN, +Inf and -Inf for the special values. Each
 * parser strips a single sign itself, requires a digit next, and accepts a number only when
 * std::from_chars consumes the whole text. ParseFloat turns to strtod in a C locale only to tell
 * an underflow from an overflow.
 */
#include "config/winregistry/text_form.h"

#include <locale.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace trel::winregistry {

namespace {

bool StartsWithDigit(std::string_view text) {
  return !text.empty() && text[0] >= '0' && text[0] <= '9';
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Only `a` is folded to lower case, so `b` must already be lower case, as every literal passed
    // here is.
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// strtod in the "C" locale, for telling an underflow (a tiny or zero value,
// accepted) from an overflow (rejected).
double StrtodC(const std::string& text) {
  // The C locale is created once, so the decimal point is always '.' whatever the process locale.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return strtod_l(text.c_str(), nullptr, c_locale);
}

}  // namespace

std::string FormatFloat(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buf[400];  // the longest fixed form of a double is about 330 characters
  // Without a precision, to_chars gives the shortest fixed text that reads back to the same
  // double; a failure yields an empty string.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, end) : std::string();
}

std::optional<double> ParseFloat(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (EqualsIgnoringCase(body, "inf") || EqualsIgnoringCase(body, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (EqualsIgnoringCase(body, "nan")) return std::nan("");
  auto format = std::chars_format::general;
  // from_chars in hex mode takes no "0x" prefix, so it is cut here: "0x1p4" parses as "1p4",
  // giving 16.
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    body.remove_prefix(2);
    format = std::chars_format::hex;
  }
  // A sign after the prefix, or anything but a digit or point, is no number.
  if (body.empty() || !(StartsWithDigit(body) || body[0] == '.')) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, format);
  if (end != body.data() + body.size()) return std::nullopt;
  // from_chars reports both overflow and underflow as out of range; strtod then separates them:
  // "1e-400" gives zero and is accepted, "1e400" gives infinity and is rejected.
  if (ec == std::errc::result_out_of_range) {
    double v =
        StrtodC(std::string(format == std::chars_format::hex ? "0x" : "") + std::string(body));
    if (std::isinf(v)) return std::nullopt;
    value = v;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  // The sign is applied last, so "-0" gives negative zero.
  return negative ? -value : value;
}

std::optional<int64_t> ParseInt(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (!StartsWithDigit(text)) return std::nullopt;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (negative) {
    // A negative magnitude of up to 2^63 is allowed, so "-9223372036854775808" gives INT64_MIN
    // through the unsigned subtraction.
    if (magnitude > uint64_t{1} << 63) return std::nullopt;
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

std::optional<uint64_t> ParseUint(std::string_view text) {
  // No sign is accepted, so "+5" and "-5" are both rejected.
  if (!StartsWithDigit(text)) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace trel::winregistry
