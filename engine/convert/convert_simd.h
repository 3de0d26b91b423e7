// Vector paths of the sample-format conversion for one channel laid out
// contiguously (stride 1): SSE2 on every x86-64 processor, AVX2 chosen once
// at load time where the processor has it. They give bit for bit what the
// scalar loops of convert.cpp give (rounding to nearest even, clipping, NaN
// to 0) and convert whole blocks only: each returns how many leading frames
// it converted, and the caller converts the rest.
// Real-time: noexcept, no allocation.
#pragma once

#include <cstdint>

namespace haldrin::convert::simd {

int64_t FromDevice(const uint8_t* source, float* destination, int64_t frames, int format) noexcept;
int64_t ToDevice(const float* source, uint8_t* destination, int64_t frames, int format) noexcept;

enum class Path : uint8_t { kScalar, kSse2, kAvx2 };
// The path in use: AVX2 where the processor has it, else SSE2.
Path CurrentPath() noexcept;
// Tests: another path (kAvx2 only where the processor has it); kScalar
// leaves every frame to the scalar loops. Not while converting.
bool SetPathForTesting(Path path) noexcept;

}  // namespace haldrin::convert::simd
