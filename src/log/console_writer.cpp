/*
 * Formats each record as one line, replaces invalid UTF-8, and on a terminal wraps the line in its
 * severity's colour. The line is written whole under the writer's mutex.
 */
#include "log/console_writer.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/utf.h"
#include "log/line_format.h"

namespace trel::log {
namespace {

// Loops because write may take only part of the data. An interrupted call is retried; any other
// error drops the rest silently.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

ConsoleWriter ConsoleWriter::ForStandardError() {
  return ConsoleWriter(STDERR_FILENO, ::isatty(STDERR_FILENO) == 1);
}

void ConsoleWriter::Write(const Record& record) {
  // Lines are UTF-8: invalid bytes become U+FFFD.
  std::string line = SanitizeUtf8(FormatLine(record));
  if (colour_) {
    std::string_view colour = ColourFor(record.severity);
    if (!colour.empty()) {
      line.pop_back();  // the colour ends before the line feed
      line = std::string(colour) + line + std::string(kColourReset) + "\n";
    }
  }
  std::lock_guard lock(mutex_);
  WriteAll(fd_, line);
}

}  // namespace trel::log
