// Writes one line per severity through the logging front, for tests that
// look at what reaches standard error (a file, a pipe or a terminal).
// Usage: log_probe THRESHOLD [queued]
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "log/plog.h"

int main(int argc, char** argv) {
  using namespace trel;
  int threshold = argc > 1 ? std::atoi(argv[1]) : 4;
  bool queued = argc > 2 && std::strcmp(argv[2], "queued") == 0;
  log::Level(log::kError, "before init");  // dropped: no logger yet
  log::Init(threshold);
  if (queued) plog_async_enable();  // drained below, in order, by this thread alone
  for (int severity = log::kNone; severity <= log::kDebug + 1; ++severity) {
    if (queued) {
      log::WriteQueued(severity, std::string("line ") + std::to_string(severity));
    } else {
      log::Level(severity, "line {}", severity);
    }
  }
  const char* utf8 = "caf\xc3\xa9 bad\xff byte";
  if (queued) {
    log::WriteQueued(log::kInfo, utf8);
  } else {
    log::Level(log::kInfo, "{}", utf8);
  }
  if (queued) plog_async_drain();
  return 0;
}
