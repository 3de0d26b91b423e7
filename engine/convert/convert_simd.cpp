// Real-time: vector sample-format conversion (see convert_simd.h).
//
// Every path computes what the scalar loops compute: integers become floats
// exactly (a 32-bit integer is rounded once, to nearest even, as the scalar
// path's double does); floats are scaled, clipped to the integer range and
// rounded to nearest even by the processor's conversion, and a NaN gives 0.
// 32-bit output is scaled in float, which is exact (a power of two), and
// the top of the range, which float cannot hold, is set apart.
#include "convert/convert_simd.h"

#include <immintrin.h>

#include <cstring>

namespace haldrin::convert::simd {
namespace {

// 2^31 is exact as a float, and so is its reciprocal, so scaling by either adds no rounding.
constexpr float kTwoTo31 = 2147483648.0f;

// ---- SSE2: every x86-64 processor ----

inline __m128i Swap16(__m128i x) noexcept {
  // Shifting each 16-bit word left and right by 8 and combining the two swaps that word's bytes.
  return _mm_or_si128(_mm_slli_epi16(x, 8), _mm_srli_epi16(x, 8));
}

inline __m128i Swap32(__m128i x) noexcept {
  // After the bytes inside each 16-bit half are swapped, the word shuffles exchange the two halves
  // of every 32-bit word, which reverses all four bytes.
  x = Swap16(x);
  return _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, 0xB1), 0xB1);
}

// Scaled, clipped to [-scale, scale - 1], NaN to 0, rounded.
inline __m128i Quantise(__m128 x, float scale) noexcept {
  __m128 v = _mm_mul_ps(x, _mm_set1_ps(scale));
  v = _mm_max_ps(_mm_set1_ps(-scale), v);  // a NaN stays (second operand)
  v = _mm_min_ps(_mm_set1_ps(scale - 1.0f), v);
  // The ordered compare is all-ones only for lanes that are not NaN, so the AND turns a NaN into
  // +0.0 and the conversion gives 0. With scale 32768, an input of 1.0 has already been clipped to
  // 32767 here.
  v = _mm_and_ps(v, _mm_cmpord_ps(v, v));
  // The conversion uses the processor's current rounding mode, round-to-nearest-even by default,
  // matching lrintf in the scalar loop.
  return _mm_cvtps_epi32(v);
}

// The 32-bit range: 2^31 and above give 2^31 - 1.
inline __m128i Quantise32(__m128 x) noexcept {
  const __m128 top = _mm_set1_ps(kTwoTo31);
  __m128 v = _mm_mul_ps(x, top);
  // The overflow mask is taken before any clipping. 2^31, the product for 1.0, would convert to
  // the integer indefinite 0x80000000, so those lanes are replaced by 0x7FFFFFFF. A NaN compares
  // false and is zeroed below instead.
  const __m128i over = _mm_castps_si128(_mm_cmpge_ps(v, top));
  // Only the lower bound needs clipping: -1.0 gives exactly -2^31, which converts without loss.
  v = _mm_max_ps(_mm_set1_ps(-kTwoTo31), v);
  v = _mm_and_ps(v, _mm_cmpord_ps(v, v));
  const __m128i converted = _mm_cvtps_epi32(v);
  return _mm_or_si128(_mm_andnot_si128(over, converted),
                      _mm_and_si128(over, _mm_set1_epi32(0x7FFFFFFF)));
}

// Puts the three bytes in the top 24 bits and leaves the sign-extending shift to the caller, so
// four samples can be shifted at once.
template <bool kBig>
inline int32_t Load24Shifted(const uint8_t* p) noexcept {
  const uint32_t u = kBig ? (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8)
                          : (uint32_t{p[2]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[0]} << 8);
  return static_cast<int32_t>(u);
}

template <bool kBig>
inline void Store24(uint8_t* p, int32_t value) noexcept {
  const auto u = static_cast<uint32_t>(value);
  p[kBig ? 0 : 2] = static_cast<uint8_t>(u >> 16);
  p[1] = static_cast<uint8_t>(u >> 8);
  p[kBig ? 2 : 0] = static_cast<uint8_t>(u);
}

template <bool kBig>
int64_t From16Sse2(const uint8_t* s, float* d, int64_t n) noexcept {
  const __m128 scale = _mm_set1_ps(1.0f / 32768.0f);
  int64_t i = 0;
  // Eight samples per pass. The fewer than 8 frames left over go to the scalar loop through the
  // returned count.
  for (; i + 8 <= n; i += 8) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * i));
    if (kBig) x = Swap16(x);
    // Unpacking a register with itself puts each 16-bit sample in both halves of a 32-bit word,
    // and the arithmetic shift by 16 leaves it sign-extended.
    const __m128i low = _mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16);
    const __m128i high = _mm_srai_epi32(_mm_unpackhi_epi16(x, x), 16);
    _mm_storeu_ps(d + i, _mm_mul_ps(_mm_cvtepi32_ps(low), scale));
    _mm_storeu_ps(d + i + 4, _mm_mul_ps(_mm_cvtepi32_ps(high), scale));
  }
  return i;
}

template <bool kBig>
int64_t To16Sse2(const float* s, uint8_t* d, int64_t n) noexcept {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i low = Quantise(_mm_loadu_ps(s + i), 32768.0f);
    const __m128i high = Quantise(_mm_loadu_ps(s + i + 4), 32768.0f);
    __m128i packed = _mm_packs_epi32(low, high);  // already in range: no saturation
    if (kBig) packed = Swap16(packed);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 2 * i), packed);
  }
  return i;
}

template <bool kBig>
int64_t From24Sse2(const uint8_t* s, float* d, int64_t n) noexcept {
  const __m128 scale = _mm_set1_ps(1.0f / 8388608.0f);
  int64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const uint8_t* p = s + 3 * i;
    // _mm_set_epi32 takes its last argument as lane 0, so the first sample in memory lands in the
    // lowest lane.
    __m128i x = _mm_set_epi32(Load24Shifted<kBig>(p + 9), Load24Shifted<kBig>(p + 6),
                              Load24Shifted<kBig>(p + 3), Load24Shifted<kBig>(p));
    x = _mm_srai_epi32(x, 8);
    _mm_storeu_ps(d + i, _mm_mul_ps(_mm_cvtepi32_ps(x), scale));
  }
  return i;
}

template <bool kBig>
int64_t To24Sse2(const float* s, uint8_t* d, int64_t n) noexcept {
  int64_t i = 0;
  // The quantised lanes pass through an aligned buffer because SSE2 has no 3-byte store. Each
  // value is then written byte by byte, as in the scalar loop.
  alignas(16) int32_t values[4];
  for (; i + 4 <= n; i += 4) {
    _mm_store_si128(reinterpret_cast<__m128i*>(values), Quantise(_mm_loadu_ps(s + i), 8388608.0f));
    for (int k = 0; k < 4; ++k) Store24<kBig>(d + 3 * (i + k), values[k]);
  }
  return i;
}

template <bool kBig>
int64_t From32Sse2(const uint8_t* s, float* d, int64_t n) noexcept {
  const __m128 scale = _mm_set1_ps(1.0f / kTwoTo31);
  int64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * i));
    if (kBig) x = Swap32(x);
    // The integer-to-float conversion rounds once to nearest even, and the power-of-two scale is
    // exact, which matches the scalar route through double.
    _mm_storeu_ps(d + i, _mm_mul_ps(_mm_cvtepi32_ps(x), scale));
  }
  return i;
}

template <bool kBig>
int64_t To32Sse2(const float* s, uint8_t* d, int64_t n) noexcept {
  int64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    // Byte order is fixed only after quantising, so the clipping works on host-order integers.
    __m128i x = Quantise32(_mm_loadu_ps(s + i));
    if (kBig) x = Swap32(x);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * i), x);
  }
  return i;
}

// Big-endian floats both ways: a byte swap of every 32-bit word.
int64_t Swap32Sse2(const uint8_t* s, uint8_t* d, int64_t n) noexcept {
  int64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * i), Swap32(x));
  }
  return i;
}

// ---- AVX2: chosen at load time ----

#define HALDRIN_AVX2 __attribute__((target("avx2")))

HALDRIN_AVX2 inline __m256i Swap16Avx2(__m256i x) noexcept {
  const __m256i order = _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14, 1, 0,
                                         3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14);
  return _mm256_shuffle_epi8(x, order);
}

HALDRIN_AVX2 inline __m256i Swap32Avx2(__m256i x) noexcept {
  const __m256i order = _mm256_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12, 3, 2,
                                         1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
  return _mm256_shuffle_epi8(x, order);
}

HALDRIN_AVX2 inline __m256i QuantiseAvx2(__m256 x, float scale) noexcept {
  __m256 v = _mm256_mul_ps(x, _mm256_set1_ps(scale));
  v = _mm256_max_ps(_mm256_set1_ps(-scale), v);  // a NaN stays (second operand)
  v = _mm256_min_ps(_mm256_set1_ps(scale - 1.0f), v);
  v = _mm256_and_ps(v, _mm256_cmp_ps(v, v, _CMP_ORD_Q));
  return _mm256_cvtps_epi32(v);
}

HALDRIN_AVX2 inline __m256i Quantise32Avx2(__m256 x) noexcept {
  const __m256 top = _mm256_set1_ps(kTwoTo31);
  __m256 v = _mm256_mul_ps(x, top);
  const __m256i over = _mm256_castps_si256(_mm256_cmp_ps(v, top, _CMP_GE_OQ));
  v = _mm256_max_ps(_mm256_set1_ps(-kTwoTo31), v);
  v = _mm256_and_ps(v, _mm256_cmp_ps(v, v, _CMP_ORD_Q));
  // The blend takes 0x7FFFFFFF byte by byte wherever the overflow mask is set, doing in one step
  // what SSE2 does with and, andnot and or.
  return _mm256_blendv_epi8(_mm256_cvtps_epi32(v), _mm256_set1_epi32(0x7FFFFFFF), over);
}

template <bool kBig>
HALDRIN_AVX2 int64_t From16Avx2(const uint8_t* s, float* d, int64_t n) noexcept {
  const __m256 scale = _mm256_set1_ps(1.0f / 32768.0f);
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 2 * i));
    if (kBig) x = Swap16Avx2(x);
    // Each 128-bit half is widened on its own: sign-extending 8 16-bit words gives 8 32-bit lanes.
    const __m256i low = _mm256_cvtepi16_epi32(_mm256_castsi256_si128(x));
    const __m256i high = _mm256_cvtepi16_epi32(_mm256_extracti128_si256(x, 1));
    _mm256_storeu_ps(d + i, _mm256_mul_ps(_mm256_cvtepi32_ps(low), scale));
    _mm256_storeu_ps(d + i + 8, _mm256_mul_ps(_mm256_cvtepi32_ps(high), scale));
  }
  return i;
}

template <bool kBig>
HALDRIN_AVX2 int64_t To16Avx2(const float* s, uint8_t* d, int64_t n) noexcept {
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i low = QuantiseAvx2(_mm256_loadu_ps(s + i), 32768.0f);
    const __m256i high = QuantiseAvx2(_mm256_loadu_ps(s + i + 8), 32768.0f);
    // packs works within each 128-bit lane; the permute puts the halves back
    // in order.
    __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(low, high), 0xD8);
    if (kBig) packed = Swap16Avx2(packed);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 2 * i), packed);
  }
  return i;
}

template <bool kBig>
HALDRIN_AVX2 int64_t From24Avx2(const uint8_t* s, float* d, int64_t n) noexcept {
  // Each 128-bit lane takes 12 bytes (4 samples) into the top three bytes
  // of its 32-bit words; the shift brings them down with their sign.
  const __m256i order =
      kBig ? _mm256_setr_epi8(-1, 2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1, 2, 1, 0, -1,
                              5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9)
           : _mm256_setr_epi8(-1, 0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 0, 1, 2, -1,
                              3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11);
  const __m256 scale = _mm256_set1_ps(1.0f / 8388608.0f);
  // For example, with n = 10 the test 28 <= 30 admits i = 0 and then 52 <= 30 stops the loop, so 8
  // frames are done here and 2 by the scalar loop. With n = 8 the loop never runs.
  int64_t i = 0;
  // The second load reads 4 bytes beyond the 8 samples: only while they exist.
  for (; 3 * (i + 8) + 4 <= 3 * n; i += 8) {
    const uint8_t* p = s + 3 * i;
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // The second load starts 12 bytes in, at the fifth sample, so each 128-bit half starts with
    // its own four samples.
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12));
    // _mm256_set_m128i puts low in the lower lane. The byte shuffle never moves bytes across
    // lanes, so each lane must already hold its own samples.
    __m256i x = _mm256_shuffle_epi8(_mm256_set_m128i(high, low), order);
    x = _mm256_srai_epi32(x, 8);
    _mm256_storeu_ps(d + i, _mm256_mul_ps(_mm256_cvtepi32_ps(x), scale));
  }
  return i;
}

template <bool kBig>
HALDRIN_AVX2 int64_t To24Avx2(const float* s, uint8_t* d, int64_t n) noexcept {
  const __m256i order =
      kBig ? _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5,
                              4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1)
           : _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5,
                              6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    // Quantising uses the same clip as the 24-bit scalar loop, to [-2^23, 2^23 - 1].
    const __m256i packed =
        _mm256_shuffle_epi8(QuantiseAvx2(_mm256_loadu_ps(s + i), 8388608.0f), order);
    uint8_t* p = d + 3 * i;
    const __m128i low = _mm256_castsi256_si128(packed);
    const __m128i high = _mm256_extracti128_si256(packed, 1);
    // Exactly 12 bytes per lane: nothing beyond the 8 samples is written.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), low);
    // Bytes 8 to 11 of the lane are taken as one 32-bit element and written with memcpy, which is
    // an unaligned 4-byte store.
    const int32_t low_tail = _mm_extract_epi32(low, 2);
    std::memcpy(p + 8, &low_tail, 4);
    // The upper lane's 12 bytes follow at p + 12, so 24 bytes are written for the 8 samples, 3 for
    // each.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p + 12), high);
    const int32_t high_tail = _mm_extract_epi32(high, 2);
    std::memcpy(p + 20, &high_tail, 4);
  }
  return i;
}

template <bool kBig>
HALDRIN_AVX2 int64_t From32Avx2(const uint8_t* s, float* d, int64_t n) noexcept {
  const __m256 scale = _mm256_set1_ps(1.0f / kTwoTo31);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 4 * i));
    if (kBig) x = Swap32Avx2(x);
    _mm256_storeu_ps(d + i, _mm256_mul_ps(_mm256_cvtepi32_ps(x), scale));
  }
  return i;
}

template <bool kBig>
HALDRIN_AVX2 int64_t To32Avx2(const float* s, uint8_t* d, int64_t n) noexcept {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256i x = Quantise32Avx2(_mm256_loadu_ps(s + i));
    if (kBig) x = Swap32Avx2(x);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 4 * i), x);
  }
  return i;
}

// Serves format 8 in both directions; on one side the float buffer is viewed as bytes.
HALDRIN_AVX2 int64_t Swap32Avx2(const uint8_t* s, uint8_t* d, int64_t n) noexcept {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 4 * i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 4 * i), Swap32Avx2(x));
  }
  return i;
}

#undef HALDRIN_AVX2

// __builtin_cpu_init has to run first because this is called during static initialisation, before
// the CPU data read by __builtin_cpu_supports may be filled in.
bool HasAvx2() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}

// Decided once, when the library is loaded (tests may choose another).
Path g_path = HasAvx2() ? Path::kAvx2 : Path::kSse2;

}  // namespace

Path CurrentPath() noexcept { return g_path; }

bool SetPathForTesting(Path path) noexcept {
  // A request for AVX2 on a processor without it is refused and the current path is kept; any
  // other path is set as given.
  if (path == Path::kAvx2 && !HasAvx2()) return false;
  g_path = path;
  return true;
}

int64_t FromDevice(const uint8_t* s, float* d, int64_t n, int format) noexcept {
  // Format 8 only swaps bytes, so the destination floats are written as raw bytes by the swap
  // loop.
  auto* as_bytes = reinterpret_cast<uint8_t*>(d);
  // The scalar path reports 0 frames, so convert.cpp converts everything in its own loops.
  if (g_path == Path::kScalar) return 0;
  if (g_path == Path::kAvx2) {
    switch (format) {
      case 1:
        return From16Avx2<false>(s, d, n);
      case 2:
        return From16Avx2<true>(s, d, n);
      case 3:
        return From24Avx2<false>(s, d, n);
      case 4:
        return From24Avx2<true>(s, d, n);
      case 5:
        return From32Avx2<false>(s, d, n);
      case 6:
        return From32Avx2<true>(s, d, n);
      case 8:
        return Swap32Avx2(s, as_bytes, n);
      // Format 7 has no case here: contiguous little-endian floats are copied in convert.cpp
      // before reaching this switch. Unknown codes also return 0.
      default:
        return 0;
    }
  }
  // Any path other than scalar and AVX2 reaches these SSE2 loops, which cover the same formats.
  switch (format) {
    case 1:
      return From16Sse2<false>(s, d, n);
    case 2:
      return From16Sse2<true>(s, d, n);
    case 3:
      return From24Sse2<false>(s, d, n);
    case 4:
      return From24Sse2<true>(s, d, n);
    case 5:
      return From32Sse2<false>(s, d, n);
    case 6:
      return From32Sse2<true>(s, d, n);
    case 8:
      return Swap32Sse2(s, as_bytes, n);
    default:
      return 0;
  }
}

int64_t ToDevice(const float* s, uint8_t* d, int64_t n, int format) noexcept {
  // The source floats are viewed as bytes so format 8 can reuse the byte-swap loop, whose swapped
  // words are the big-endian output.
  const auto* as_bytes = reinterpret_cast<const uint8_t*>(s);
  if (g_path == Path::kScalar) return 0;
  if (g_path == Path::kAvx2) {
    switch (format) {
      case 1:
        return To16Avx2<false>(s, d, n);
      case 2:
        return To16Avx2<true>(s, d, n);
      case 3:
        return To24Avx2<false>(s, d, n);
      case 4:
        return To24Avx2<true>(s, d, n);
      case 5:
        return To32Avx2<false>(s, d, n);
      case 6:
        return To32Avx2<true>(s, d, n);
      case 8:
        return Swap32Avx2(as_bytes, d, n);
      // Format 7 and unknown codes return 0 here, leaving all the work to the scalar code.
      default:
        return 0;
    }
  }
  switch (format) {
    case 1:
      return To16Sse2<false>(s, d, n);
    case 2:
      return To16Sse2<true>(s, d, n);
    case 3:
      return To24Sse2<false>(s, d, n);
    case 4:
      return To24Sse2<true>(s, d, n);
    case 5:
      return To32Sse2<false>(s, d, n);
    case 6:
      return To32Sse2<true>(s, d, n);
    case 8:
      return Swap32Sse2(as_bytes, d, n);
    default:
      return 0;
  }
}

}  // namespace haldrin::convert::simd
