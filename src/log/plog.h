// The native entry points of the logging core. The front (log.h) is built on
// these; code that is not C++ (none today) could call them directly.
#pragma once

#include <cstdint>

#include "log/log_queue.h"

extern "C" {
void plog_init_console(int threshold);
int plog_getseverity(void);
void plog_any(int severity, const char* text);
void plog_async_enable(void);
void plog_async_drain(void);
}

namespace trel::log {
// The queued logger's ring, or null before queued mode (for tests and stats).
LogQueue* QueuedRing();
}  // namespace trel::log
