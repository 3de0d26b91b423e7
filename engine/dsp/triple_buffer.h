// A wait-free single-producer single-consumer hand-over of a whole value:
// the producer fills Back() and calls Publish(); the consumer calls Update()
// and reads Front(). Neither side ever waits or allocates, so it carries
// settings into the real-time chain and meters out of it.
// Thread contract: one producer thread and one consumer thread at a time
// (callers serialise their own side).
#pragma once

#include <atomic>
#include <cstdint>

namespace haldrin::dsp {

template <typename T>
class TripleBuffer {
 public:
  T& Back() noexcept { return slots_[back_]; }
  void Publish() noexcept {
    uint8_t old = middle_.exchange(static_cast<uint8_t>(back_ | kFresh), std::memory_order_acq_rel);
    back_ = old & kIndex;
  }

  // True when a newer value was taken.
  bool Update() noexcept {
    if ((middle_.load(std::memory_order_acquire) & kFresh) == 0) return false;
    uint8_t old = middle_.exchange(front_, std::memory_order_acq_rel);
    front_ = old & kIndex;
    return true;
  }
  const T& Front() const noexcept { return slots_[front_]; }

 private:
  static constexpr uint8_t kIndex = 3;
  static constexpr uint8_t kFresh = 4;
  T slots_[3]{};
  std::atomic<uint8_t> middle_{1};
  uint8_t front_ = 0;
  uint8_t back_ = 2;
};

}  // namespace haldrin::dsp
