// A loaded processing library: its file, its prefix and its seven bound
// function tables. One process object exists per loaded library from a
// successful Load to program end; the host's object model (instances,
// parameter sets, buses, clients, web servers) keeps a reference to it to
// reach the entry points.
// Thread contract: loaded on a control thread; the tables are read-only
// afterwards, so any thread may call through them.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "process/dynlib/library.h"
#include "process/procloader/config.h"
#include "process/procloader/tables.h"

namespace trel::procloader {

class Logger;  // host_logger.h

class Process {
 public:
  const std::string& GetName() const { return name_; }
  const std::string& GetLibraryPath() const { return lib_.GetPath(); }
  const std::string& GetPrefix() const { return funcheader_; }
  bool Incomplete() const { return incomplete_; }
  const std::optional<Error>& Missing() const { return missing_; }

  // Forgets the library handle; the module stays mapped. Idempotent.
  void Close() { lib_.Close(); }

  // Makes `logger` the one host logger for library messages and installs the
  // host callback (go_log) with SetLoggerCallback.
  void RegisterLogger(std::shared_ptr<Logger> logger);
  // Remembers the threshold and passes it to the library.
  void SetLogSeverity(int severity);
  int GetLogSeverity() const { return log_severity_; }

  BasicTable basic;
  ParametersTable parameters;
  InstanceTable instance;
  ClientTable client;
  WebserverTable webserver;
  ConvertTable convert;
  ConverterTable converter;

 private:
  friend Result<std::shared_ptr<Process>> load(const std::string& name, const std::string& path,
                                               const std::string& prefix);
  std::string name_;
  dynlib::Library lib_;
  std::string funcheader_;
  bool incomplete_ = false;
  std::optional<Error> missing_;
  std::shared_ptr<Logger> used_logger_;
  int log_severity_ = 0;
};

// Loads the record's library (GetLibraryFile) and binds it.
Result<std::shared_ptr<Process>> Load(const Config& config);
// Loads the file at `path` (see dynlib::LoadLib for the candidates) and binds
// every table in the order basic, parameters, instance, client, webserver,
// convert, converter. A missing required entry fails with
// dynlib::kMissingFunction: "missing function in dynamic library: <first
// failure>"; any binding error forgets the library handle.
Result<std::shared_ptr<Process>> load(const std::string& name, const std::string& path,
                                      const std::string& prefix);

}  // namespace trel::procloader
