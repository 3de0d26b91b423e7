/*
 * Turns a log record into its console line, and picks the terminal colour and the short function
 * name for a record. All three are pure functions of their arguments and share no state.
 */
#include "log/line_format.h"

#include <fmt/format.h>

#include <ctime>

#include "log/log.h"

namespace trel::log {

std::string FormatLine(const Record& record) {
  std::time_t t = static_cast<std::time_t>(record.seconds);
  std::tm local{};
  localtime_r(&t, &local);
  // tm_year counts from 1900 and tm_mon from 0, so both are shifted. Milliseconds are truncated:
  // 42999 microseconds print as ".042". {:<5} pads "INFO" and "WARN" to the width of "ERROR", so
  // the messages line up.
  return fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} {:<5} {}\n", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     record.microseconds / 1000, SeverityName(record.severity), record.text);
}

std::string_view ColourFor(int severity) {
  switch (severity) {
    case kFatal:
      return "\x1b[97;41m";  // bright white on red
    case kError:
      return "\x1b[91m";  // bright red
    case kWarn:
      return "\x1b[33m";  // dark yellow
    case kInfo:
      return "\x1b[97m";  // bright white
    case kVerb:
      return "\x1b[96m";  // bright cyan
    case kVerb2:
      return "\x1b[95m";  // bright magenta
    case kVerb3:
      return "\x1b[36m";  // cyan
    case kVerb4:
      return "\x1b[35m";  // magenta
    case kVerb5:
      return "\x1b[94m";  // bright blue
    case kDebug:
      return "\x1b[90m";  // grey
    default:
      return "";
  }
}

std::string_view ShortFunctionName(std::string_view function) {
  // When there is no "(", find returns npos and substr(0, npos) keeps the whole string.
  std::string_view head = function.substr(0, function.find('('));
  size_t space = head.rfind(' ');
  return space == std::string_view::npos ? head : head.substr(space + 1);
}

}  // namespace trel::log
