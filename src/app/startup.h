// The start-up spine: logging set-up, the library search and the host
// logger that carries the library's lines into the host's log.
// Thread contract: main thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "process/procloader/host_logger.h"
#include "process/procloader/process.h"

namespace trel::app {

// Threshold 4 + the number of verbose flags; queued mode on.
void SetupLogging(std::string_view log_name, int verbose);

// Loads the record's library from the usual places, else walks upwards from
// `start_dir` (the executable's folder) trying each folder, logging
// "Search DLL in %s" at VERB3. Stops at the first success, at a missing
// required function, or after the root. Returns the last result.
Result<std::shared_ptr<procloader::Process>> findLibPath(const procloader::Config& record,
                                                         const std::string& start_dir);
Result<std::shared_ptr<procloader::Process>> findLibPath(const procloader::Config& record);

// Writes the library's lines unchanged at their severity.
class MyLogger : public procloader::Logger {
 public:
  explicit MyLogger(int severity) : severity_(severity) {}
  int Severity() const { return severity_; }
  void Log(int severity, std::string_view text) override;

 private:
  int severity_;
};

}  // namespace trel::app
