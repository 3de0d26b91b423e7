// Real-time: conversions run on the clock thread.
#include "samples.h"

#include <cmath>
#include <cstring>

namespace trel::virtual_driver {
namespace {

// Byte layout of one sample type as LayoutOf fills it. Integer samples are signed and
// right-aligned in their container, so a 4-byte container with 24 bits holds values up to 2^23 -
// 1, sign-extended to 32 bits.
struct Layout {
  int bytes;      // container
  int bits;       // significant bits (0 for floats)
  bool big;       // big-endian
  bool is_float;  // 32- or 64-bit float
};

// Returns false and leaves *l untouched for any type not listed. Each big-endian case has a
// matching case 16 higher that differs only in the byte-order flag.
bool LayoutOf(int32_t type, Layout* l) {
  switch (type) {
    case 0:
      *l = {2, 16, true, false};
      return true;
    case 1:
      *l = {3, 24, true, false};
      return true;
    case 2:
      *l = {4, 32, true, false};
      return true;
    case 3:
      *l = {4, 0, true, true};
      return true;
    case 4:
      *l = {8, 0, true, true};
      return true;
    case 8:
      *l = {4, 16, true, false};
      return true;
    case 9:
      *l = {4, 18, true, false};
      return true;
    case 10:
      *l = {4, 20, true, false};
      return true;
    case 11:
      *l = {4, 24, true, false};
      return true;
    case 16:
      *l = {2, 16, false, false};
      return true;
    case 17:
      *l = {3, 24, false, false};
      return true;
    case 18:
      *l = {4, 32, false, false};
      return true;
    case 19:
      *l = {4, 0, false, true};
      return true;
    case 20:
      *l = {8, 0, false, true};
      return true;
    case 24:
      *l = {4, 16, false, false};
      return true;
    case 25:
      *l = {4, 18, false, false};
      return true;
    case 26:
      *l = {4, 20, false, false};
      return true;
    case 27:
      *l = {4, 24, false, false};
      return true;
    default:
      return false;
  }
}

// Writes the low bytes of v, most significant first when big is set. For v 0x1234 and two bytes
// that gives 12 34; otherwise it gives 34 12.
void Put(unsigned char* p, uint64_t v, int bytes, bool big) {
  for (int i = 0; i < bytes; ++i)
    p[i] = static_cast<unsigned char>(v >> (big ? 8 * (bytes - 1 - i) : 8 * i));
}

// Inverse of Put. It assembles the bytes into the low bits in either order and leaves the higher
// bits zero for SamplesToFloats to sign-extend.
uint64_t Get(const unsigned char* p, int bytes, bool big) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i)
    v |= static_cast<uint64_t>(p[i]) << (big ? 8 * (bytes - 1 - i) : 8 * i);
  return v;
}

}  // namespace

int32_t SampleBytes(int32_t type) {
  Layout l;
  return LayoutOf(type, &l) ? l.bytes : 0;
}

// An unknown type returns before writing anything. For integer types each float is scaled by
// 2^(bits-1), rounded in the current rounding mode and clamped. With 16 bits, 0.5 becomes 16384
// and -1.0 becomes -32768, stored big-endian as 40 00 and 80 00.
void FloatsToSamples(const float* source, void* destination, size_t frames, int32_t type) {
  Layout l;
  if (!LayoutOf(type, &l)) return;
  auto* p = static_cast<unsigned char*>(destination);
  for (size_t n = 0; n < frames; ++n, p += l.bytes) {
    uint64_t raw;
    // Four-byte floats keep their bit pattern unchanged, while eight-byte ones are widened to
    // double first.
    if (l.is_float && l.bytes == 4) {
      uint32_t r;
      std::memcpy(&r, &source[n], 4);
      raw = r;
    } else if (l.is_float) {
      double d = source[n];
      std::memcpy(&raw, &d, 8);
    } else {
      double full = std::ldexp(1.0, l.bits - 1);
      // Clamping to full - 1 makes 1.0 and above saturate at the largest positive code, for
      // example 32767 for 16 bits.
      double v = std::fmin(std::fmax(std::nearbyint(source[n] * full), -full), full - 1);
      raw = static_cast<uint32_t>(static_cast<int32_t>(v));
      if (l.bytes == 3 || l.bytes == 2) raw &= (1u << (8 * l.bytes)) - 1;
    }
    Put(p, raw, l.bytes, l.big);
  }
}

// An unknown type leaves destination untouched. Integer samples are sign-extended from the
// container width by shifting them to the top of 64 bits and back, then divided by 2^(bits-1). A
// 3-byte 80 00 00 becomes -8388608 and so -1.0.
void SamplesToFloats(const void* source, float* destination, size_t frames, int32_t type) {
  Layout l;
  if (!LayoutOf(type, &l)) return;
  const auto* p = static_cast<const unsigned char*>(source);
  for (size_t n = 0; n < frames; ++n, p += l.bytes) {
    uint64_t raw = Get(p, l.bytes, l.big);
    if (l.is_float && l.bytes == 4) {
      uint32_t r = static_cast<uint32_t>(raw);
      std::memcpy(&destination[n], &r, 4);
    } else if (l.is_float) {
      double d;
      std::memcpy(&d, &raw, 8);
      destination[n] = static_cast<float>(d);
    } else {
      int shift = 64 - 8 * l.bytes;
      int64_t v = static_cast<int64_t>(raw << shift) >> shift;
      destination[n] = static_cast<float>(static_cast<double>(v) / std::ldexp(1.0, l.bits - 1));
    }
  }
}

}  // namespace trel::virtual_driver
