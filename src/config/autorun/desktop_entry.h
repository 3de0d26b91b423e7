// Writing values of a desktop entry file (the XDG autostart entry) so that
// a launcher reads back exactly the text or the argument given.
// Thread contract: pure functions, any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace trel::config {

// A value of type string: backslash, line feed, tab and carriage return
// written as \\, \n, \t and \r.
std::string EscapeDesktopString(std::string_view text);

// One argument of an Exec line, before the string escaping: "%" doubled
// (no field code can appear), then the whole in double quotes with ", `, $
// and \ preceded by a backslash, so no text can end the argument, add
// another one or start a command.
std::string QuoteExecArgument(std::string_view argument);

// The Exec value for these arguments, string escaping included.
std::string ExecValue(const std::vector<std::string>& arguments);

}  // namespace trel::config
