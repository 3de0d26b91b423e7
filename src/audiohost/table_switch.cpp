// The control side of the table switch (see table_switch.h).
#include "audiohost/table_switch.h"

#include <chrono>
#include <thread>

namespace trel::audiohost {
namespace {

// How often a waiting commit looks at the switch: a cycle lasts at most a
// few milliseconds, and the commit is not on the audio path.
constexpr std::chrono::microseconds kPoll{20};

}  // namespace

void TableSwitch::Commit() {
  if (commit_hook_) commit_hook_();
  uint32_t state = state_.load(std::memory_order_acquire);
  bool published = false;
  for (;;) {
    if (published && (state & kPending) == 0) return;  // a cycle has taken it
    if ((state & kInCycle) == 0) {
      const uint32_t next = ((state & ~kPending) ^ kActive) | kResetQueues;
      if (state_.compare_exchange_weak(state, next, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
        return;
      }
      continue;
    }
    if (!published) {
      if (state_.compare_exchange_weak(state, state | kPending, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
        published = true;
        state |= kPending;
      }
      continue;
    }
    std::this_thread::sleep_for(kPoll);
    state = state_.load(std::memory_order_acquire);
  }
}

}  // namespace trel::audiohost
