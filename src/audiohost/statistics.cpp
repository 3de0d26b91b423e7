// Real-time: Accumulator::Add and the CycleTimer run inside the cycle.
#include "audiohost/statistics.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "audiohost/clock.h"

namespace trel::audiohost {

void Accumulator::Add(double x) noexcept {
  Values& v = live_;
  // A pending reset makes this sample the first: count 1, and minimum, maximum and sum all equal
  // to it.
  if (reset_pending_.exchange(false, std::memory_order_acq_rel)) {
    v = Values{x, x, x, 0, 1};
  } else {
    double mean_before = v.count == 0 ? x : v.sum / static_cast<double>(v.count);
    v.count += 1;
    v.sum += x;
    v.minimum = v.count == 1 ? x : std::min(v.minimum, x);
    v.maximum = v.count == 1 ? x : std::max(v.maximum, x);
    double mean_after = v.sum / static_cast<double>(v.count);
    // Welford step: for samples 1 then 3, the means are 1 and 2, squares gains (3-2)*(3-1) = 2,
    // and Read gives a deviation of sqrt(2/2) = 1.
    v.squares += (x - mean_after) * (x - mean_before);
  }
  // If a reader holds the snapshot, this sample is published with the next Add instead.
  if (snapshot_mu_.try_lock()) {
    snapshot_ = v;
    snapshot_mu_.unlock();
  }
}

StatsMs Accumulator::Read(int32_t buffer_size, uint32_t rate) const {
  Values v;
  {
    std::shared_lock lock(snapshot_mu_);
    v = snapshot_;
  }
  StatsMs s;
  if (v.count > 0) {
    s.minimum = v.minimum;
    s.maximum = v.maximum;
    s.average = v.sum / static_cast<double>(v.count);
    s.deviation = std::sqrt(v.squares / static_cast<double>(v.count));
  }
  if (rate > 0) {
    double b = static_cast<double>(buffer_size);
    double r = static_cast<double>(rate);
    // 256 frames at 48000 Hz give a period of 5.33 ms; total is that period times the counted
    // cycles.
    s.period = b / r * 1000.0;
    s.total = static_cast<double>(v.count) * b / r * 1000.0;
  }
  return s;
}

void CycleTimer::Start(Accumulator& switch_stats) noexcept {
  int64_t t = MonotonicNs();
  // Intervals are recorded from the twelfth start on and compute times from the eleventh cycle,
  // since End sees count_ after Start has raised it.
  if (count_ > kWarmUp) switch_stats.Add(static_cast<double>(t - last_start_ns_) / 1e6);
  last_start_ns_ = t;
  count_ += 1;
}

void CycleTimer::End(Accumulator& compute_stats) noexcept {
  if (count_ > kWarmUp)
    compute_stats.Add(static_cast<double>(MonotonicNs() - last_start_ns_) / 1e6);
}

}  // namespace trel::audiohost
