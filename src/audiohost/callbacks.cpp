// The driver's four callbacks. bufferSwitch and bufferSwitchTimeInfo are
// real-time; the other two take the callback lock and log through the queue
// only (the driver's thread never waits for the console).
#include "audiohost/callbacks.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "audiohost/cycle.h"
#include "audiohost/driver_calls.h"
#include "log/log.h"

namespace trel::audiohost {
namespace {

// Set to the configured driver around buffer creation and cleared at release. While it is null,
// every callback returns at once.
std::atomic<CDriver*> g_target{nullptr};
std::mutex g_callback_mu;

// Lock-free path: it reads the target once, asks the driver for the sample position and system
// time, and runs the cycle on the buffer half named by index.
void BufferSwitch(int32_t index, trel_bool) {
  CDriver* d = g_target.load(std::memory_order_acquire);
  if (d == nullptr) return;
  trel_time time;
  std::memset(&time, 0, sizeof time);
  if (calls::SamplePosition(&time.time_info.sample_position, &time.time_info.system_time) == 0) {
    time.time_info.flags = TREL_TIME_SYSTEM_TIME_VALID | TREL_TIME_SAMPLE_POSITION_VALID;
  }
  RunCycle(*d, index);
}

trel_time* BufferSwitchTimeInfo(trel_time* params, int32_t index, trel_bool) {
  CDriver* d = g_target.load(std::memory_order_acquire);
  if (d != nullptr) RunCycle(*d, index);
  return params;
}

void SampleRateDidChange(double rate) {
  std::lock_guard lock(g_callback_mu);
  CDriver* d = g_target.load(std::memory_order_acquire);
  // A change to the rate already configured is ignored. Any other rate is logged as unsupported
  // and reported to the owner as a reset request (type 0).
  if (d == nullptr || rate == static_cast<double>(d->sample_rate)) return;
  char line[96];
  auto end =
      fmt::format_to_n(line, sizeof line, " *** sampleRateChanged to {} (not supported)", rate);
  (void)log::WriteQueued(log::kError, std::string_view(line, std::min(end.size, sizeof line)));
  asioDriverMessage(d->owner, 0);
}

int32_t Message(int32_t selector, int32_t value, void*, double*) {
  std::lock_guard lock(g_callback_mu);
  CDriver* d = g_target.load(std::memory_order_acquire);
  if (d == nullptr) return 0;
  switch (selector) {
    case TREL_MSG_SELECTOR_SUPPORTED:
      switch (value) {
        // Only these selector values are reported as supported (1); any other value gives 0.
        case 2:
        case 3:
        case 5:
        case 6:
        case 7:
        case 8:
        case 15:
          return 1;
        default:
          return 0;
      }
    case TREL_MSG_ENGINE_VERSION:
      // The core answers this query with 2.
      return 2;
    case TREL_MSG_RESET_REQUEST:
      // Reset, resync, latency change and overload are passed on to the owner as types 0 to 3, and
      // each is acknowledged with 1.
      asioDriverMessage(d->owner, 0);
      return 1;
    case TREL_MSG_RESYNC_REQUEST:
      asioDriverMessage(d->owner, 1);
      return 1;
    case TREL_MSG_LATENCIES_CHANGED:
      asioDriverMessage(d->owner, 2);
      return 1;
    case TREL_MSG_SUPPORTS_TIME_INFO:
      return 1;
    case TREL_MSG_OVERLOAD:
      asioDriverMessage(d->owner, 3);
      return 1;
    default:
      return 0;
  }
}

// The initializer order must follow the field order of trel_driver_callbacks, or the driver would
// call the wrong function.
const trel_driver_callbacks kCallbacks = {&BufferSwitch, &SampleRateDidChange, &Message,
                                          &BufferSwitchTimeInfo};

}  // namespace

const trel_driver_callbacks* DriverCallbacks() { return &kCallbacks; }

// No lock is taken here. ConfigureDriver calls this before creating the buffers, so the target is
// in place before the driver is given the callbacks.
void SetCallbackTarget(CDriver* d) { g_target.exchange(d, std::memory_order_acq_rel); }

// Taking the lock waits for a running sample-rate or message callback to finish. Once this
// returns, neither of them can still be using the old CDriver.
void ClearCallbackTarget() {
  std::lock_guard lock(g_callback_mu);
  g_target.store(nullptr, std::memory_order_release);
}

}  // namespace trel::audiohost
