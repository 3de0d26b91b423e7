// Timing statistics of the real-time cycle: two running accumulators
// (compute time of a cycle, interval between cycle starts) and the cycle
// timer that feeds them.
//
// Thread contract: Add and the CycleTimer run on the driver's callback thread
// only (real-time: noexcept, no allocation, the snapshot lock is only tried,
// never waited for). Read and MarkReset come from any control thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>

#include "audiohost/driver.h"

namespace trel::audiohost {

class Accumulator {
 public:
  // Real-time: one sample (Welford update), published when the snapshot is
  // free.
  void Add(double x) noexcept;
  // Any thread: the next Add starts over.
  void MarkReset() noexcept { reset_pending_.store(true, std::memory_order_release); }
  // Control: the snapshot with the period and total of buffer_size frames at
  // rate Hz.
  StatsMs Read(int32_t buffer_size, uint32_t rate) const;
  std::shared_mutex& SnapshotLockForTesting() const { return snapshot_mu_; }

 private:
  struct Values {
    double minimum = 0, sum = 0, maximum = 0, squares = 0;
    uint64_t count = 0;
  };
  Values live_;  // callback thread only
  std::atomic<bool> reset_pending_{true};
  mutable std::shared_mutex snapshot_mu_;
  Values snapshot_;
};

class CycleTimer {
 public:
  static constexpr uint64_t kWarmUp = 10;
  // Real-time: first and last step of every cycle.
  void Start(Accumulator& switch_stats) noexcept;
  void End(Accumulator& compute_stats) noexcept;
  uint64_t Cycles() const noexcept { return count_; }
  // When the running cycle started (monotonic nanoseconds).
  int64_t StartNs() const noexcept { return last_start_ns_; }

 private:
  int64_t last_start_ns_ = 0;
  uint64_t count_ = 0;
};

}  // namespace trel::audiohost
