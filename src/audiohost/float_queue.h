// Sample queues and aligned buffers of the real-time cycle.
//
// Real-time: every member used by the cycle is noexcept and never allocates;
// the storage is sized once on a control thread (Reserve / Allocate) while no
// cycle runs. A queue never grows beyond the room it was given: the cycle's
// arithmetic keeps every queue within buffer size + one chunk, and a request
// beyond that is cut to the room instead of writing past it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace trel::audiohost {

struct FreeDeleter {
  void operator()(float* p) const noexcept { std::free(p); }
};

// A zeroed block of floats, 64-byte aligned, sized in whole multiples of 64
// floats.
class AlignedBuffer {
 public:
  void Allocate(size_t floats) {
    size_t rounded = std::max<size_t>(64, (floats + 63) / 64 * 64);
    data_.reset(static_cast<float*>(std::aligned_alloc(64, rounded * sizeof(float))));
    std::memset(data_.get(), 0, rounded * sizeof(float));
    size_ = rounded;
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
  // Control: gives the queue room for `capacity` samples and empties it.
  void Reserve(size_t capacity) {
    if (capacity > capacity_) {
      data_ = std::make_unique<float[]>(capacity);
      capacity_ = capacity;
    }
    size_ = 0;
  }

  size_t Size() const noexcept { return size_; }
  size_t Capacity() const noexcept { return capacity_; }
  float* Data() noexcept { return data_.get(); }
  const float* Data() const noexcept { return data_.get(); }

  void Clear() noexcept { size_ = 0; }

  // Makes the queue hold exactly n zeros.
  void FillZeros(size_t n) noexcept {
    size_ = std::min(n, capacity_);
    if (size_ > 0) std::memset(data_.get(), 0, size_ * sizeof(float));
  }

  void Append(const float* source, size_t n) noexcept {
    n = std::min(n, capacity_ - size_);
    if (n > 0) std::memcpy(data_.get() + size_, source, n * sizeof(float));
    size_ += n;
  }

  // Lengthens the queue by n zeros; returns the first new sample.
  float* Extend(size_t n) noexcept {
    n = std::min(n, capacity_ - size_);
    float* first = data_.get() + size_;
    if (n > 0) std::memset(first, 0, n * sizeof(float));
    size_ += n;
    return first;
  }

  // Makes the queue hold at least n samples (new ones zero).
  void EnsureAtLeast(size_t n) noexcept {
    if (size_ < n) Extend(n - size_);
  }

  // Removes the first n samples.
  void PopFront(size_t n) noexcept {
    n = std::min(n, size_);
    size_t rest = size_ - n;
    if (rest > 0 && n > 0) std::memmove(data_.get(), data_.get() + n, rest * sizeof(float));
    size_ = rest;
  }

 private:
  std::unique_ptr<float[]> data_;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

}  // namespace trel::audiohost
