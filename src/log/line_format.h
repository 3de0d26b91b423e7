// The console line layout and the severity colours.
// Thread contract: pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

#include "log/record.h"

namespace trel::log {

// "2026-03-01 09:05:07.042 INFO  message\n" in local time.
std::string FormatLine(const Record& record);

// The ANSI sequence that starts a line of this severity ("" for none); lines
// end with kColourReset when a colour was set.
std::string_view ColourFor(int severity);
inline constexpr std::string_view kColourReset = "\x1b[0m";

// The function name shown by a queued record: the text before the first "("
// and after the last space before it ("void ns::f(int)" gives "ns::f").
std::string_view ShortFunctionName(std::string_view function);

}  // namespace trel::log
