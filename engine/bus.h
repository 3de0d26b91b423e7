// The bus links the instances of one device for automatic mixing: each
// member publishes its speech level and whether it dominates once per chunk,
// and reads the others' values from the previous chunks. Members live on
// different worker threads, so every exchange is a relaxed atomic in a fixed
// slot; nothing waits and nothing allocates.
// Thread contract: Join/Leave on control threads; Publish/Look real-time.
#pragma once

#include <array>
#include <atomic>

namespace haldrin {

class Bus {
 public:
  static constexpr int kSlots = 64;

  struct View {
    int others_joined = 0;
    float loudest_other = -100.0f;
    bool other_dominating = false;
  };

  int Join();  // a free slot, or -1 when all are taken
  void Leave(int slot);

  void Publish(int slot, bool joined, float level_db, bool dominating) noexcept;
  View Look(int slot) const noexcept;

 private:
  struct alignas(64) Slot {
    std::atomic<bool> used{false};
    std::atomic<bool> joined{false};
    std::atomic<bool> dominating{false};
    std::atomic<float> level{-100.0f};
  };
  static_assert(std::atomic<float>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);
  std::array<Slot, kSlots> slots_;
  std::atomic<int> high_water_{0};
};

}  // namespace haldrin
