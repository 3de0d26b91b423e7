/*
 * Builds the values of a desktop entry file. ExecValue quotes each argument for the Exec line and
 * joins the quoted arguments with single spaces. Only then does it string-escape the whole line,
 * so the backslashes added by quoting are doubled once more in the file.
 */
#include "config/autorun/desktop_entry.h"

namespace trel::config {

std::string EscapeDesktopString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string QuoteExecArgument(std::string_view argument) {
  std::string out = "\"";
  for (char c : argument) {
    switch (c) {
      case '%':
        out += "%%";
        break;
      case '"':
      case '`':
      case '$':
      case '\\':
        out += '\\';
        out += c;
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

std::string ExecValue(const std::vector<std::string>& arguments) {
  std::string line;
  for (const std::string& a : arguments) {
    if (!line.empty()) line += ' ';
    // Example: the argument a"b is quoted as "a\"b", and the escaping in the return turns it into
    // "a\\"b" as written to the file.
    line += QuoteExecArgument(a);
  }
  return EscapeDesktopString(line);
}

}  // namespace trel::config
