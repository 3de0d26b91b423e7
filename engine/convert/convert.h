// Sample-format conversion between device buffers and 32-bit floats.
// Formats are the codes 1 to 8 (odd little-endian, even big-endian: 16-, 24-
// and 32-bit integer, 32-bit float). Integers are read as value / 2^(bits-1);
// on the way out floats are scaled, rounded to nearest (ties to even) and
// clipped to the integer range. `stride` is the distance in samples between
// two frames of one channel in the device buffer (1 for a single channel).
// Real-time: noexcept, no allocation; loops written for the vectoriser.
#pragma once

#include <cstddef>
#include <cstdint>

namespace haldrin::convert {

// Bytes per sample of a format, 0 for an unknown code.
size_t SampleBytes(int format) noexcept;

void FromDevice(const void* source, float* destination, int64_t frames, int format,
                size_t stride = 1) noexcept;
void ToDevice(const float* source, void* destination, int64_t frames, int format,
              size_t stride = 1) noexcept;

}  // namespace haldrin::convert
