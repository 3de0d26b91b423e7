// One routing table: the edited routing between driver channels and engine
// instance channels, and the lists the cycle derives from it.
//
// Thread contract: a table is edited and derived on one control thread while
// it is inactive; while active, the cycle reads it (real-time) and changes
// only the ready and pending counters.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace trel::audiohost {

class AtomicCounters {
 public:
  void Resize(size_t n) {
    data_ = std::make_unique<std::atomic<int32_t>[]>(n);
    size_ = n;
  }
  size_t Size() const noexcept { return size_; }
  std::atomic<int32_t>& operator[](size_t i) noexcept { return data_[i]; }
  void Zero() noexcept {
    for (size_t i = 0; i < size_; ++i) data_[i].store(0, std::memory_order_relaxed);
  }

 private:
  std::unique_ptr<std::atomic<int32_t>[]> data_;
  size_t size_ = 0;
};

// Counts in the comments: driver inputs, driver outputs, instances, instance
// input channels per instance and instance outputs (instances times instance
// output channels per instance).
struct RoutingTable {
  std::vector<uint8_t> input_used;             // per driver input, derived
  std::vector<uint8_t> instance_output_flags;  // per instance output, derived
  std::vector<int32_t> output_routing;         // per driver output, edited: instance output or < 0
  std::vector<std::vector<int32_t>> input_routing;  // per instance, per instance input
                                                    // channel, edited: driver input or < 0
  std::vector<int32_t> active_inputs;               // derived
  std::vector<std::vector<int32_t>> consumers;      // per driver input, instance ids, derived
  std::vector<int32_t> needed;                      // per instance, derived
  std::vector<std::vector<int32_t>> output_lists;   // per instance output, driver outputs, derived
  std::vector<int32_t> zero_fill;                   // derived
  int32_t runnable_instances = 0;                   // instances with needed > 0, derived
  AtomicCounters ready;                             // per instance
  AtomicCounters pending;                           // per driver input
};

}  // namespace trel::audiohost
