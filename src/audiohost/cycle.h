// The real-time cycle: one run per buffer half.
//
// Real-time: RunCycle is called on the driver's callback thread; its tasks
// run on the worker pool. Neither allocates, logs or does I/O; the only locks
// are the routing lock (held for the whole cycle) and the pool's mutex.
#pragma once

#include <cstdint>

#include "audiohost/cdriver.h"

namespace trel::audiohost {

void RunCycle(CDriver& d, int64_t half) noexcept;

}  // namespace trel::audiohost
