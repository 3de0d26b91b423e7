// Signals between the driver's side and the application's main loop: the
// Latch (Reset, closed once) and the Rendezvous (DoUpdateRouting, a queue
// without buffer) of the platform's signal layer, which the main loop waits
// on together with its other sources.
// Thread contract: any thread.
#pragma once

#include "platform/sync/signals.h"

namespace trel::audiohost {

using sync::Latch;
using sync::Rendezvous;

}  // namespace trel::audiohost
