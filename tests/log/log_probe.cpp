// Writes through the logging front, for tests that look at what reaches
// standard error (a file, a pipe or a terminal) and at how the process ends.
// Usage: log_probe THRESHOLD [MODE]
//   (none)          one line per severity, written directly
//   queued          the same through the queue, drained by this thread
//   late-init       queued mode turned on before Init, then one queued line
//   fatal           two queued lines (no drainer), then Fatal
//   fatal-flood     a thread floods the queue while Fatal runs
//   custom-at-exit  outside code logs through PLOG_CustomLog after main
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "log/custom_log.h"
#include "log/log.h"
#include "log/plog.h"

namespace {

using namespace trel;

void EverySeverity(bool queued) {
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
}

// Stands for a logger of outside code: writes "custom SEVERITY TEXT".
class Echo : public log::CustomLogger {
 public:
  void Log(int severity, std::string_view text) override {
    std::string line = "custom " + std::to_string(severity) + " " + std::string(text) + "\n";
    (void)!::write(2, line.data(), line.size());
  }
};

int64_t g_handle = 0;

}  // namespace

int main(int argc, char** argv) {
  int threshold = argc > 1 ? std::atoi(argv[1]) : 4;
  std::string mode = argc > 2 ? argv[2] : "";
  if (mode == "custom-at-exit") {
    // Registered before the custom log registry exists, so it runs after
    // every static destructor of the logging module.
    std::atexit([] { PLOG_CustomLog(g_handle, 3, "at exit"); });
    g_handle = log::RegisterCustomLogger(std::make_shared<Echo>());
    PLOG_CustomLog(g_handle, 3, "in main");
    return 0;
  }
  if (mode == "late-init") {
    plog_async_enable();
    log::Init(threshold);
    log::WriteQueued(log::kInfo, "queued after init");
    plog_async_drain();
    return 0;
  }
  log::Level(log::kError, "before init");  // dropped: no logger yet
  log::Init(threshold);
  if (mode == "fatal") {
    plog_async_enable();  // no drainer: only Fatal writes these
    log::WriteQueued(log::kInfo, "queued first");
    log::WriteQueued(log::kWarn, "queued second");
    log::Fatal("the end after {}", 2);
  }
  if (mode == "fatal-flood") {
    log::EnableAsync();
    std::thread([] {
      for (;;) log::WriteQueued(log::kInfo, "flood");
    }).detach();
    while (log::QueuedRing()->Dropped() == 0) {
      // until the flood outruns the drainer
    }
    log::Fatal("flooded");
  }
  const bool queued = mode == "queued";
  if (queued) plog_async_enable();  // drained below, in order, by this thread alone
  EverySeverity(queued);
  if (queued) plog_async_drain();
  return 0;
}
