/*
 * Releases the bus handle once, calling FreeBus only when it is bound.
 */
#include "process/procloader/bus.h"

namespace trel::procloader {

void Bus::Close() {
  if (handle_ == nullptr) return;
  if (process_->parameters.FreeBus != nullptr) process_->parameters.FreeBus(handle_);
  handle_ = nullptr;
}

}  // namespace trel::procloader
