// The switch between the two routing tables, one atomic word shared by the
// cycle and the control thread that commits a routing: which table is
// active, whether a filled table waits to be taken, whether a cycle runs and
// whether the queues must be reset before the next one.
//
// Thread contract: BeginCycle, QueuesReset and EndCycle are real-time and
// called by the cycle's thread only (noexcept, no lock, no wait: a retry
// happens only when the control side changed the word). Commit runs on one
// control thread at a time and waits, off the real-time path, until the
// switch is done. ActiveIndex from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace trel::audiohost {

class TableSwitch {
 public:
  struct CycleStart {
    int active;         // the table this cycle reads
    bool reset_queues;  // the routing changed since the last cycle
  };

  // Real-time: marks a cycle running and takes a published table if one
  // waits.
  CycleStart BeginCycle() noexcept {
    uint32_t state = state_.load(std::memory_order_relaxed);
    uint32_t next = 0;
    do {
      next = state | kInCycle;
      if ((state & kPending) != 0) next = ((next & ~kPending) ^ kActive) | kResetQueues;
    } while (!state_.compare_exchange_weak(state, next, std::memory_order_acq_rel,
                                           std::memory_order_relaxed));
    return {static_cast<int>(next & kActive), (next & kResetQueues) != 0};
  }
  // Real-time: the cycle has reset the queues for the new table.
  void QueuesReset() noexcept { state_.fetch_and(~kResetQueues, std::memory_order_relaxed); }
  // Real-time: no task of this cycle runs any more.
  void EndCycle() noexcept { state_.fetch_and(~kInCycle, std::memory_order_release); }

  int ActiveIndex() const noexcept {
    return static_cast<int>(state_.load(std::memory_order_acquire) & kActive);
  }

  // Control: makes the inactive table (filled by the caller) the active one,
  // strictly between two cycles. When no cycle runs it switches at once;
  // otherwise it publishes the table, which the next cycle takes at its
  // start, and waits until one has (or until the running cycle ends without
  // a successor, and then switches itself). The queues are reset by the
  // first cycle on the new table.
  void Commit();

  // Tests: runs inside every commit, before the table is published.
  void SetCommitHookForTesting(std::function<void()> hook) { commit_hook_ = std::move(hook); }

 private:
  static constexpr uint32_t kActive = 1;
  static constexpr uint32_t kPending = 2;
  static constexpr uint32_t kInCycle = 4;
  static constexpr uint32_t kResetQueues = 8;

  std::atomic<uint32_t> state_{0};
  std::function<void()> commit_hook_;
};

}  // namespace trel::audiohost
