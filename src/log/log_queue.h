// The queued logger's ring: a bounded multi-producer, multi-consumer queue of
// 1024 record slots with sequence numbers. Producers never wait and never
// allocate: a full ring drops the record and counts it.
// Thread contract: Push from any thread, including real-time ones; Pop from
// the drainer (any thread, lock-free).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "log/record.h"

namespace trel::log {

class LogQueue {
 public:
  static constexpr size_t kSlots = 1024;
  static constexpr size_t kMask = kSlots - 1;
  static constexpr size_t kTextBytes = 1024;  // longer messages are cut
  static constexpr size_t kFunctionBytes = 64;

  LogQueue();

  // Copies the record into a free slot. False (and counted) when full.
  bool Push(const Record& record) noexcept;

  // Takes the oldest published record; its texts point into `storage`, which
  // must outlive the use of `out`. False when empty.
  struct Storage {
    char text[kTextBytes];
    char function[kFunctionBytes];
  };
  bool Pop(Record& out, Storage& storage) noexcept;

  uint64_t Dropped() const noexcept { return dropped_.load(std::memory_order_relaxed); }

 private:
  struct alignas(64) Slot {
    std::atomic<uint64_t> sequence{0};
    Record record;
    uint32_t text_length = 0;
    uint32_t function_length = 0;
    char text[kTextBytes];
    char function[kFunctionBytes];
  };

  std::unique_ptr<Slot[]> slots_;
  alignas(64) std::atomic<uint64_t> enqueue_{0};
  alignas(64) std::atomic<uint64_t> dequeue_{0};
  alignas(64) std::atomic<uint64_t> dropped_{0};
};

}  // namespace trel::log
