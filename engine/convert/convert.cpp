// Real-time: sample-format conversion (see convert.h). The scalar loops
// here define the results; contiguous channels go through the vector paths
// of convert_simd.cpp first, which give the same bits, and the loops finish
// the frames left over.
#include "convert/convert.h"

#include <cmath>
#include <cstring>

#include "convert/convert_simd.h"

namespace haldrin::convert {
namespace {

inline uint8_t Byte(const uint8_t* p, size_t i) noexcept { return p[i]; }

// Reads two bytes at every stride-th sample, orders them by endianness and reads them as signed.
// Little-endian bytes FF 7F give 32767/32768, and 00 80 give exactly -1.0.
template <bool kBig>
void From16(const uint8_t* s, float* d, int64_t n, size_t stride) noexcept {
  const size_t step = 2 * stride;
  for (int64_t i = 0; i < n; ++i) {
    const uint8_t* p = s + static_cast<size_t>(i) * step;
    uint16_t u = kBig ? static_cast<uint16_t>(Byte(p, 0) << 8 | Byte(p, 1))
                      : static_cast<uint16_t>(Byte(p, 1) << 8 | Byte(p, 0));
    d[i] = static_cast<float>(static_cast<int16_t>(u)) * (1.0f / 32768.0f);
  }
}

// The three bytes fill the top of a 32-bit word so the arithmetic shift by 8 sign-extends.
// Little-endian 00 00 80 becomes 0x80000000, then -8388608, which scales to -1.0.
template <bool kBig>
void From24(const uint8_t* s, float* d, int64_t n, size_t stride) noexcept {
  const size_t step = 3 * stride;
  for (int64_t i = 0; i < n; ++i) {
    const uint8_t* p = s + static_cast<size_t>(i) * step;
    uint32_t u = kBig ? (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8)
                      : (uint32_t{p[2]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[0]} << 8);
    d[i] = static_cast<float>(static_cast<int32_t>(u) >> 8) * (1.0f / 8388608.0f);
  }
}

// memcpy allows unaligned reads; for big-endian data the swap turns the word into host order on
// these little-endian targets.
template <bool kBig>
inline uint32_t Load32(const uint8_t* p) noexcept {
  uint32_t u;
  std::memcpy(&u, p, 4);
  return kBig ? __builtin_bswap32(u) : u;
}

// The product is formed in double, which is exact for every 32-bit integer, and is rounded to
// float only once.
template <bool kBig>
void From32(const uint8_t* s, float* d, int64_t n, size_t stride) noexcept {
  const size_t step = 4 * stride;
  for (int64_t i = 0; i < n; ++i) {
    d[i] = static_cast<float>(
        static_cast<double>(static_cast<int32_t>(Load32<kBig>(s + static_cast<size_t>(i) * step))) *
        (1.0 / 2147483648.0));
  }
}

// Float samples move as raw bits, so NaNs and infinities pass through unchanged.
template <bool kBig>
void FromFloat(const uint8_t* s, float* d, int64_t n, size_t stride) noexcept {
  const size_t step = 4 * stride;
  for (int64_t i = 0; i < n; ++i) {
    uint32_t u = Load32<kBig>(s + static_cast<size_t>(i) * step);
    std::memcpy(&d[i], &u, 4);
  }
}

// Clamped first, then rounded with the FPU's default round-to-nearest-even:
// lrintf becomes one vector instruction.
inline int32_t Quantise(float x, float scale) noexcept {
  float v = x * scale;
  v = v < -scale ? -scale : v;
  // The top is scale - 1 because the integer range is asymmetric. With scale 32768, 1.0 gives
  // 32767, -1.0 gives -32768 and 0.5 gives 16384.
  v = v > scale - 1.0f ? scale - 1.0f : v;
  return static_cast<int32_t>(std::lrintf(v));
}

// The signed result is stored as its two's-complement bits; big-endian puts the high byte first.
template <bool kBig>
void To16(const float* s, uint8_t* d, int64_t n, size_t stride) noexcept {
  const size_t step = 2 * stride;
  for (int64_t i = 0; i < n; ++i) {
    uint16_t u = static_cast<uint16_t>(Quantise(s[i], 32768.0f));
    uint8_t* p = d + static_cast<size_t>(i) * step;
    p[kBig ? 0 : 1] = static_cast<uint8_t>(u >> 8);
    p[kBig ? 1 : 0] = static_cast<uint8_t>(u);
  }
}

// Only the low three bytes of the quantised value are written, and the middle byte lands at offset
// 1 in either order.
template <bool kBig>
void To24(const float* s, uint8_t* d, int64_t n, size_t stride) noexcept {
  const size_t step = 3 * stride;
  for (int64_t i = 0; i < n; ++i) {
    uint32_t u = static_cast<uint32_t>(Quantise(s[i], 8388608.0f));
    uint8_t* p = d + static_cast<size_t>(i) * step;
    p[kBig ? 0 : 2] = static_cast<uint8_t>(u >> 16);
    p[1] = static_cast<uint8_t>(u >> 8);
    p[kBig ? 2 : 0] = static_cast<uint8_t>(u);
  }
}

template <bool kBig>
void To32(const float* s, uint8_t* d, int64_t n, size_t stride) noexcept {
  const size_t step = 4 * stride;
  for (int64_t i = 0; i < n; ++i) {
    double v = static_cast<double>(s[i]) * 2147483648.0;
    v = v < -2147483648.0 ? -2147483648.0 : v;
    v = v > 2147483647.0 ? 2147483647.0 : v;
    uint32_t u = static_cast<uint32_t>(static_cast<int32_t>(std::lrint(v)));
    if (kBig) u = __builtin_bswap32(u);
    std::memcpy(d + static_cast<size_t>(i) * step, &u, 4);
  }
}

template <bool kBig>
void ToFloat(const float* s, uint8_t* d, int64_t n, size_t stride) noexcept {
  const size_t step = 4 * stride;
  for (int64_t i = 0; i < n; ++i) {
    uint32_t u;
    std::memcpy(&u, &s[i], 4);
    if (kBig) u = __builtin_bswap32(u);
    std::memcpy(d + static_cast<size_t>(i) * step, &u, 4);
  }
}

}  // namespace

// The sizes follow the code pairs of convert.h. An unknown code gives 0, so the pointer advance
// after the vector step stays zero.
size_t SampleBytes(int format) noexcept {
  switch (format) {
    case 1:
    case 2:
      return 2;
    case 3:
    case 4:
      return 3;
    case 5:
    case 6:
    case 7:
    case 8:
      return 4;
    default:
      return 0;
  }
}

void FromDevice(const void* source, float* d, int64_t n, int format, size_t stride) noexcept {
  if (source == nullptr || d == nullptr || n <= 0) return;
  const auto* s = static_cast<const uint8_t*>(source);
  // Little-endian float in one contiguous channel already has the destination layout, so one copy
  // does the whole job.
  if (stride == 1 && format == 7) {
    std::memcpy(d, s, static_cast<size_t>(n) * 4);
    return;
  }
  // Only contiguous data goes to the vector paths, which report how many frames they converted.
  // For example, 100 frames of format 1 on the AVX2 path give 96 converted there, and the scalar
  // loop takes the last 4.
  if (stride == 1) {
    const int64_t done = simd::FromDevice(s, d, n, format);
    s += static_cast<size_t>(done) * SampleBytes(format);
    d += done;
    n -= done;
    if (n == 0) return;
  }
  switch (format) {
    case 1:
      From16<false>(s, d, n, stride);
      break;
    case 2:
      From16<true>(s, d, n, stride);
      break;
    case 3:
      From24<false>(s, d, n, stride);
      break;
    case 4:
      From24<true>(s, d, n, stride);
      break;
    case 5:
      From32<false>(s, d, n, stride);
      break;
    case 6:
      From32<true>(s, d, n, stride);
      break;
    case 7:
      FromFloat<false>(s, d, n, stride);
      break;
    case 8:
      FromFloat<true>(s, d, n, stride);
      break;
    // An unknown format writes nothing to the destination.
    default:
      break;
  }
}

void ToDevice(const float* s, void* destination, int64_t n, int format, size_t stride) noexcept {
  if (s == nullptr || destination == nullptr || n <= 0) return;
  auto* d = static_cast<uint8_t*>(destination);
  if (stride == 1 && format == 7) {
    std::memcpy(d, s, static_cast<size_t>(n) * 4);
    return;
  }
  // Same split as FromDevice: the vector paths take whole blocks and the scalar loop the rest, and
  // only for stride 1.
  if (stride == 1) {
    const int64_t done = simd::ToDevice(s, d, n, format);
    s += done;
    d += static_cast<size_t>(done) * SampleBytes(format);
    n -= done;
    if (n == 0) return;
  }
  switch (format) {
    case 1:
      To16<false>(s, d, n, stride);
      break;
    case 2:
      To16<true>(s, d, n, stride);
      break;
    case 3:
      To24<false>(s, d, n, stride);
      break;
    case 4:
      To24<true>(s, d, n, stride);
      break;
    case 5:
      To32<false>(s, d, n, stride);
      break;
    case 6:
      To32<true>(s, d, n, stride);
      break;
    case 7:
      ToFloat<false>(s, d, n, stride);
      break;
    case 8:
      ToFloat<true>(s, d, n, stride);
      break;
    default:
      break;
  }
}

}  // namespace haldrin::convert
