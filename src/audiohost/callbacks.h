// The driver's callbacks and the process-wide callback target.
//
// Thread contract: the callbacks run on the driver's thread. The buffer
// switch callbacks read the target without a lock (real-time); the
// sample-rate and message callbacks take the callback lock, which
// ClearCallbackTarget also takes, so none of them touches a freed CDriver.
#pragma once

#include "audiohost/cdriver.h"
#include "trel/abi/driver.h"

namespace trel::audiohost {

const trel_driver_callbacks* DriverCallbacks();
void SetCallbackTarget(CDriver* d);
// Under the callback lock: from here on the callbacks do nothing.
void ClearCallbackTarget();

}  // namespace trel::audiohost

// Implemented by the driver handle: a message of type 0 reset request,
// 1 resync, 2 latency changed, 3 overload for the owner of the CDriver.
// Called on the driver's thread while the core holds its callback lock; it
// must not call back into the core.
extern "C" void asioDriverMessage(uint64_t owner, int64_t type);
