// Float samples to and from the driver sample types of the virtual driver's
// buffers. Real-time (the clock thread): no allocation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trel::virtual_driver {

// Bytes of one sample of a supported type, 0 otherwise.
int32_t SampleBytes(int32_t type);
void FloatsToSamples(const float* source, void* destination, size_t frames, int32_t type);
void SamplesToFloats(const void* source, float* destination, size_t frames, int32_t type);

}  // namespace trel::virtual_driver
