// Real-time safe: Push and Pop never allocate, lock or do I/O.
#include "log/log_queue.h"

#include <algorithm>
#include <cstring>

#include "log/line_format.h"

namespace trel::log {

LogQueue::LogQueue() : slots_(new Slot[kSlots]) {
  // Slot i starts with sequence i, so it is free for the producer at position i. Publishing sets
  // position+1. Popping sets position+kSlots, which frees the slot for the next lap: with 1024
  // slots, position 1024 uses slot 0 only after slot 0's record from position 0 has been popped.
  for (size_t i = 0; i < kSlots; ++i) slots_[i].sequence.store(i, std::memory_order_relaxed);
}

bool LogQueue::Push(const Record& record) noexcept {
  uint64_t pos = enqueue_.load(std::memory_order_relaxed);
  Slot* slot;
  for (;;) {
    slot = &slots_[pos & kMask];
    uint64_t seq = slot->sequence.load(std::memory_order_acquire);
    // When diff is 0, the slot is free for this position. When it is negative, the slot still
    // holds the previous lap's record, so the ring is full. When it is positive, another producer
    // already claimed pos, so the position is reloaded.
    auto diff = static_cast<int64_t>(seq - pos);
    if (diff == 0) {
      if (enqueue_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
    } else if (diff < 0) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    } else {
      pos = enqueue_.load(std::memory_order_relaxed);
    }
  }
  // The texts are copied because the caller's views end with the call. The release store below
  // makes these bytes visible to Pop's acquire load.
  slot->record = record;
  slot->text_length = static_cast<uint32_t>(std::min(record.text.size(), kTextBytes));
  std::memcpy(slot->text, record.text.data(), slot->text_length);
  std::string_view function = ShortFunctionName(record.function);
  slot->function_length = static_cast<uint32_t>(std::min(function.size(), kFunctionBytes));
  std::memcpy(slot->function, function.data(), slot->function_length);
  slot->sequence.store(pos + 1, std::memory_order_release);
  return true;
}

bool LogQueue::Pop(Record& out, Storage& storage) noexcept {
  uint64_t pos = dequeue_.load(std::memory_order_relaxed);
  Slot* slot;
  for (;;) {
    slot = &slots_[pos & kMask];
    uint64_t seq = slot->sequence.load(std::memory_order_acquire);
    // A negative diff means no record has been published at this position yet, so the ring is
    // empty.
    auto diff = static_cast<int64_t>(seq - (pos + 1));
    if (diff == 0) {
      if (dequeue_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
    } else if (diff < 0) {
      return false;
    } else {
      pos = dequeue_.load(std::memory_order_relaxed);
    }
  }
  out = slot->record;
  std::memcpy(storage.text, slot->text, slot->text_length);
  std::memcpy(storage.function, slot->function, slot->function_length);
  out.text = std::string_view(storage.text, slot->text_length);
  out.function = std::string_view(storage.function, slot->function_length);
  slot->sequence.store(pos + kSlots, std::memory_order_release);
  return true;
}

}  // namespace trel::log
