// Real-time: stamps of the engine's processing entry, gathered per audio
// cycle. Record runs inside the wrapped entry on the worker threads (no
// allocation, no lock, no I/O); the tables are fixed and zeroed at start.
// The control thread reads a cycle once the device has moved past it: the
// pool's wait at the end of each cycle orders the writes before it.
//
// Each instance is processed once a cycle (one chunk of the device's 256
// frames), so the n-th call of an instance belongs to cycle n.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace trel::bench {

class CycleStamps {
 public:
  static constexpr size_t kCycles = size_t{1} << 15;  // ~175 s at 5.3 ms a cycle
  static constexpr size_t kInstances = 8;

  // Real-time: one call of `instance` from `start` to `end` (ns).
  void Record(const void* instance, int64_t start, int64_t end) noexcept {
    Slot* slot = SlotOf(instance);
    if (slot == nullptr) return;
    const uint64_t cycle = slot->calls.fetch_add(1, std::memory_order_relaxed);
    if (cycle >= kCycles) return;
    Cycle& c = cycles_[cycle];
    int64_t first = c.first_start.load(std::memory_order_relaxed);
    while ((first == 0 || start < first) &&
           !c.first_start.compare_exchange_weak(first, start, std::memory_order_relaxed)) {
    }
    int64_t last = c.last_end.load(std::memory_order_relaxed);
    while (end > last && !c.last_end.compare_exchange_weak(last, end, std::memory_order_relaxed)) {
    }
    c.busy.fetch_add(end - start, std::memory_order_relaxed);
    c.calls.fetch_add(1, std::memory_order_relaxed);
  }

  // Control: cycles started so far (the first instance's calls).
  uint64_t Started() const { return slots_[0].calls.load(std::memory_order_relaxed); }

  struct Figures {
    bool complete = false;  // every instance processed in the cycle
    double span_ms = 0;     // first entry to last exit
    double busy_ms = 0;     // summed time inside the entry
  };
  // Control: cycle `n`, once Started() has moved past it.
  Figures Of(uint64_t n, uint32_t instances) const {
    if (n >= kCycles) return {};
    const Cycle& c = cycles_[n];
    return {c.calls.load(std::memory_order_relaxed) == instances,
            static_cast<double>(c.last_end.load(std::memory_order_relaxed) -
                                c.first_start.load(std::memory_order_relaxed)) /
                1e6,
            static_cast<double>(c.busy.load(std::memory_order_relaxed)) / 1e6};
  }

 private:
  struct Slot {
    std::atomic<const void*> instance{nullptr};
    std::atomic<uint64_t> calls{0};
  };
  struct Cycle {
    std::atomic<int64_t> first_start{0};
    std::atomic<int64_t> last_end{0};
    std::atomic<int64_t> busy{0};
    std::atomic<uint32_t> calls{0};
  };

  // The instance's slot, taken at its first call; null when all are taken.
  Slot* SlotOf(const void* instance) noexcept {
    for (Slot& slot : slots_) {
      const void* seen = slot.instance.load(std::memory_order_acquire);
      if (seen == nullptr &&
          slot.instance.compare_exchange_strong(seen, instance, std::memory_order_acq_rel)) {
        return &slot;
      }
      if (seen == instance) return &slot;
    }
    return nullptr;
  }

  std::array<Slot, kInstances> slots_;
  std::array<Cycle, kCycles> cycles_;
};

}  // namespace trel::bench
