// Sample queues and aligned buffers of the real-time cycle.
//
// Real-time: every member used by the cycle is noexcept and never allocates;
// the storage is sized once on a control thread (Reserve / Allocate, which
// report a failed allocation) while no cycle runs. A queue never grows
// beyond the room it was given: the cycle's arithmetic keeps every queue
// within buffer size + one chunk, which is the room start-up gives it. A
// request beyond the room is a broken invariant (invariant.h): it never
// writes past the room, and Extend then gives no pointer at all.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "audiohost/invariant.h"

namespace trel::audiohost {

struct FreeDeleter {
  void operator()(float* p) const noexcept { std::free(p); }
};

// A zeroed block of floats, 64-byte aligned, sized in whole multiples of 64
// floats.
class AlignedBuffer {
 public:
  // Control: replaces the block with a zeroed one of at least `floats`.
  // False, leaving the buffer empty, when that much memory is not available.
  [[nodiscard]] bool Allocate(size_t floats) {
    data_.reset();
    size_ = 0;
    if (floats > SIZE_MAX / sizeof(float) - 64) return false;
    size_t rounded = std::max<size_t>(64, (floats + 63) / 64 * 64);
    float* block = static_cast<float*>(std::aligned_alloc(64, rounded * sizeof(float)));
    if (block == nullptr) return false;
    std::memset(block, 0, rounded * sizeof(float));
    data_.reset(block);
    size_ = rounded;
    return true;
  }
  float* Data() const noexcept { return data_.get(); }
  size_t Size() const noexcept { return size_; }

 private:
  std::unique_ptr<float, FreeDeleter> data_;
  size_t size_ = 0;
};

// A float array with a fixed room and a current length; samples are taken
// from the front.
class FloatQueue {
 public:
  // Control: gives the queue room for `capacity` samples (64-byte aligned,
  // as the converters like it) and empties it. False, leaving the queue
  // without room, when the memory is not available.
  [[nodiscard]] bool Reserve(size_t capacity) {
    size_ = 0;
    if (capacity <= capacity_) return true;
    capacity_ = 0;
    if (!storage_.Allocate(capacity)) return false;
    capacity_ = capacity;
    return true;
  }

  size_t Size() const noexcept { return size_; }
  size_t Capacity() const noexcept { return capacity_; }
  float* Data() noexcept { return storage_.Data(); }
  const float* Data() const noexcept { return storage_.Data(); }

  void Clear() noexcept { size_ = 0; }

  // Makes the queue hold exactly n zeros (at most its room).
  void FillZeros(size_t n) noexcept {
    Invariant(n <= capacity_, "queue filled beyond its room");
    size_ = std::min(n, capacity_);
    if (size_ > 0) std::memset(Data(), 0, size_ * sizeof(float));
  }

  // Appends n samples (only those that fit when the room is short).
  void Append(const float* source, size_t n) noexcept {
    if (!Invariant(n <= capacity_ - size_, "queue appended beyond its room")) {
      n = capacity_ - size_;
    }
    if (n > 0) std::memcpy(Data() + size_, source, n * sizeof(float));
    size_ += n;
  }

  // Lengthens the queue by n samples left as they are and returns the first
  // new one, where the caller writes all n; null (the queue unchanged) when
  // the room is short.
  [[nodiscard]] float* Grow(size_t n) noexcept {
    if (!Invariant(n <= capacity_ - size_, "queue extended beyond its room")) return nullptr;
    float* first = Data() + size_;
    size_ += n;
    return first;
  }

  // Lengthens the queue by n zeros and returns the first new sample, where
  // the caller may write n samples; null (the queue unchanged) when the room
  // is short.
  [[nodiscard]] float* Extend(size_t n) noexcept {
    float* first = Grow(n);
    if (first != nullptr && n > 0) std::memset(first, 0, n * sizeof(float));
    return first;
  }

  // Makes the queue hold at least n samples (new ones zero). False, the
  // queue unchanged, when n exceeds the room.
  [[nodiscard]] bool EnsureAtLeast(size_t n) noexcept {
    if (size_ >= n) return true;
    return Extend(n - size_) != nullptr;
  }

  // Removes the first n samples.
  void PopFront(size_t n) noexcept {
    n = std::min(n, size_);
    size_t rest = size_ - n;
    if (rest > 0 && n > 0) std::memmove(Data(), Data() + n, rest * sizeof(float));
    size_ = rest;
  }

 private:
  AlignedBuffer storage_;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

}  // namespace trel::audiohost
