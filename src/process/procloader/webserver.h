// A web server of the library: an instance's own page server, or a
// process-level one. Identified by the library's 64-bit id (-1: none).
// Thread contract: control threads; Status from any.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/error.h"
#include "process/procloader/process.h"

namespace trel::procloader {

class Instance;

class WebServer {
 public:
  WebServer(std::shared_ptr<Process> process, int64_t id, std::weak_ptr<Instance> owner)
      : process_(std::move(process)), id_(id), owner_(std::move(owner)) {}

  int64_t Id() const { return id_.load(); }
  // (serving, second flag): bits 0 and 1 of Webserver_Status; (false,
  // false) when the library has no such entry.
  std::pair<bool, bool> Status() const;
  // Stops the server, waiting at most `timeout` (whole milliseconds).
  // Nothing for id -1 or a server already stopped. Errors: the bare
  // dynlib::kMissingFunction without Webserver_Stop; "failed" when the
  // library reports failure. A stopped server leaves its instance's list.
  trel::Status Stop(std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<Process> process_;
  std::atomic<int64_t> id_;
  std::weak_ptr<Instance> owner_;
};

}  // namespace trel::procloader
