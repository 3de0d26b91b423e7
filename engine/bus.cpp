/*
 * Gives bus members fixed slots and lets each read the others. Join claims a free slot by
 * compare-and-swap and raises a high-water mark, Publish writes one member's own values, and Look
 * scans only the slots below the mark. Leave frees a slot but never lowers the mark.
 */
#include "bus.h"

namespace haldrin {

int Bus::Join() {
  for (int i = 0; i < kSlots; ++i) {
    bool expected = false;
    if (slots_[i].used.compare_exchange_strong(expected, true)) {
      slots_[i].joined.store(false);
      slots_[i].dominating.store(false);
      slots_[i].level.store(-100.0f);
      int hw = high_water_.load();
      // A failed exchange reloads hw, and the loop ends once the mark is at least i + 1, so
      // concurrent joiners leave the largest value.
      while (hw < i + 1 && !high_water_.compare_exchange_weak(hw, i + 1)) {
      }
      return i;
    }
  }
  return -1;
}

void Bus::Leave(int slot) {
  if (slot < 0 || slot >= kSlots) return;
  slots_[slot].joined.store(false);
  slots_[slot].dominating.store(false);
  slots_[slot].used.store(false);
}

void Bus::Publish(int slot, bool joined, float level_db, bool dominating) noexcept {
  Slot& s = slots_[slot];
  s.level.store(level_db, std::memory_order_relaxed);
  s.dominating.store(dominating, std::memory_order_relaxed);
  s.joined.store(joined, std::memory_order_relaxed);
}

Bus::View Bus::Look(int slot) const noexcept {
  View view;
  int hw = high_water_.load(std::memory_order_relaxed);
  for (int i = 0; i < hw; ++i) {
    const Slot& s = slots_[i];
    if (i == slot || !s.used.load(std::memory_order_relaxed) ||
        !s.joined.load(std::memory_order_relaxed))
      continue;
    ++view.others_joined;
    float level = s.level.load(std::memory_order_relaxed);
    if (level > view.loudest_other) view.loudest_other = level;
    if (s.dominating.load(std::memory_order_relaxed)) view.other_dominating = true;
  }
  return view;
}

}  // namespace haldrin
