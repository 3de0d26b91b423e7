/*
 * Sets up logging, forwards the loaded library's log lines to the host log, and locates a dynamic
 * library. The library is first loaded from the record as given, then from each folder from a
 * start directory up to the filesystem root.
 */
#include "app/startup.h"

#include <filesystem>

#include "log/log.h"
#include "process/dynlib/errors.h"
#include "process/dynlib/library.h"

namespace trel::app {

void SetupLogging(std::string_view /*log_name*/, int verbose) {
  log::Init(log::kInfo + verbose);
  log::EnableAsync();
}

void MyLogger::Log(int severity, std::string_view text) { log::Write(severity, text); }

Result<std::shared_ptr<procloader::Process>> findLibPath(const procloader::Config& record,
                                                         const std::string& start_dir) {
  auto result = procloader::Load(record);
  if (result) {
    log::Level(log::kVerb3, "DLL found");
    return result;
  }
  std::filesystem::path dir(start_dir);
  for (;;) {
    log::Level(log::kVerb3, "Search DLL in {}", dir.string());
    procloader::Config in_dir = record;
    in_dir.Library = dynlib::JoinPath(dir.string(), record.Library);
    result = procloader::Load(in_dir);
    // A missing required function means the file was found and opened but is unusable, so the walk
    // stops there instead of trying a copy further up.
    if (result || result.error().Is(dynlib::kMissingFunction)) return result;
    // Ends the walk at the top: a root such as "/" is its own parent, and a bare relative name
    // such as "lib" has no parent at all.
    if (!dir.has_parent_path() || dir.parent_path() == dir) return result;
    dir = dir.parent_path();
  }
}

Result<std::shared_ptr<procloader::Process>> findLibPath(const procloader::Config& record) {
  // The default start is the folder of the running module, taken from the parent of its path.
  return findLibPath(record, std::filesystem::path(dynlib::ModulePath()).parent_path().string());
}

}  // namespace trel::app
