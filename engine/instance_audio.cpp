// Real-time: the instance's audio entries. No allocation, lock, system call
// or log: the buffers and channel pointers were made when the instance was
// created.
#include "instance.h"

namespace haldrin {

void Instance::ProcessPlanar(const float* const* inputs, float* const* outputs) noexcept {
  chain_.Process(inputs, outputs, frames_);
}

void Instance::ProcessInterleaved(const float* input, float* output) noexcept {
  if (input == nullptr) input = buffer_in_.data();
  if (output == nullptr) output = buffer_out_.data();
  const uint32_t ch = channels_;
  for (uint32_t i = 0; i < frames_; ++i) {
    for (uint32_t c = 0; c < ch; ++c)
      planar_in_[static_cast<size_t>(c) * frames_ + i] = input[i * ch + c];
  }
  chain_.Process(in_ptrs_.data(), out_ptrs_.data(), frames_);
  for (uint32_t i = 0; i < frames_; ++i) {
    for (uint32_t c = 0; c < ch; ++c)
      output[i * ch + c] = planar_out_[static_cast<size_t>(c) * frames_ + i];
  }
}

}  // namespace haldrin
