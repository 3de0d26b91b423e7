// The real-time cycle: one run per buffer half.
//
// Real-time: RunCycle is called on the driver's callback thread, which takes
// part in the cycle's tasks together with the worker pool. Neither
// allocates, logs, does I/O or takes a lock; the routing table is taken from
// the table switch at the start of the cycle without waiting.
#pragma once

#include <cstdint>

#include "audiohost/cdriver.h"

namespace trel::audiohost {

void RunCycle(CDriver& d, int64_t half) noexcept;

}  // namespace trel::audiohost
