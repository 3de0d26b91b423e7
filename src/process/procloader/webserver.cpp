/*
 * Queries and stops one library web server by its id. Stop asks the library to stop it, marks the
 * id -1 only after success and then removes the server from its owning instance's list if that
 * instance still lives.
 */
#include "process/procloader/webserver.h"

#include "process/dynlib/errors.h"
#include "process/procloader/errors.h"
#include "process/procloader/instance.h"

namespace trel::procloader {

std::pair<bool, bool> WebServer::Status() const {
  if (process_->webserver.Webserver_Status == nullptr) return {false, false};
  int bits = process_->webserver.Webserver_Status(id_.load());
  return {(bits & 1) != 0, (bits & 2) != 0};
}

trel::Status WebServer::Stop(std::chrono::milliseconds timeout) {
  if (process_->webserver.Webserver_Stop == nullptr) return Fail(dynlib::kMissingFunction);
  int64_t id = id_.load();
  if (id == -1) return Ok();
  if (process_->webserver.Webserver_Stop(id, static_cast<uint32_t>(timeout.count())) < 0) {
    return Fail(kFailed);
  }
  // The id is cleared only after the library succeeds, so a failed stop can be retried with the
  // same id.
  id_.store(-1);
  if (auto owner = owner_.lock()) owner->ForgetServer(this);
  return Ok();
}

}  // namespace trel::procloader
