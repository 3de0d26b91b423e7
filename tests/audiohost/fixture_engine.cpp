// A pass-through engine for the audio host's tests: the three real-time
// entries of the processing library with their real signatures. Output
// channel k carries input channel k unchanged (silence beyond the inputs);
// the converters convert for real for sample-format codes 1 to 8.
// Real-time: the entries never allocate or lock.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "trel/abi/processing_library.h"

// C linkage and default visibility keep these names findable by dlsym under their plain spelling.
#define FIXTURE_EXPORT extern "C" __attribute__((visibility("default")))

// Shape given at creation. calls counts ProcessAudio_Planar invocations; it is atomic because the
// host's thread increments it while the test reads it.
struct FixtureInstance {
  int32_t inputs;
  int32_t outputs;
  int32_t chunk;
  std::atomic<int64_t> calls{0};
};

namespace {

// Converter call counters, shared by every instance.
std::atomic<int64_t> g_from_calls{0};
std::atomic<int64_t> g_to_calls{0};

// Bit depth of the integer formats. Callers handle codes 7 and up as floats before reaching here;
// any other code gives 0.
int Bits(int format) {
  switch (format) {
    case 1:
    case 2:
      return 16;
    case 3:
    case 4:
      return 24;
    case 5:
    case 6:
      return 32;
    default:
      return 0;
  }
}
// Bytes per sample: 2 for codes 1 and 2, 3 for codes 3 and 4, and 4 for any larger code, the float
// formats included.
int Bytes(int format) { return format <= 2 ? 2 : format <= 4 ? 3 : 4; }
// Even codes are big-endian and odd codes little-endian.
bool BigEndian(int format) { return format % 2 == 0; }

// Packs bytes into the low end of a word. For example, bytes 0x12 0x34 give 0x1234 big-endian and
// 0x3412 little-endian.
uint32_t Load(const unsigned char* p, int bytes, bool big) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) {
    int shift = big ? 8 * (bytes - 1 - i) : 8 * i;
    v |= static_cast<uint32_t>(p[i]) << shift;
  }
  return v;
}

// Inverse of Load: writes the low `bytes` bytes of v in the chosen order and drops any higher
// bits.
void Store(unsigned char* p, uint32_t v, int bytes, bool big) {
  for (int i = 0; i < bytes; ++i) {
    int shift = big ? 8 * (bytes - 1 - i) : 8 * i;
    p[i] = static_cast<unsigned char>(v >> shift);
  }
}

}  // namespace

// The caller owns the instance and must release it with fixture_free_instance.
FIXTURE_EXPORT trel_instance* fixture_new_instance(int32_t inputs, int32_t outputs, int32_t chunk) {
  return reinterpret_cast<trel_instance*>(new FixtureInstance{inputs, outputs, chunk});
}

FIXTURE_EXPORT void fixture_free_instance(trel_instance* instance) {
  delete reinterpret_cast<FixtureInstance*>(instance);
}

FIXTURE_EXPORT int64_t fixture_calls(trel_instance* instance) {
  return reinterpret_cast<FixtureInstance*>(instance)->calls.load();
}

FIXTURE_EXPORT int64_t fixture_from_calls() { return g_from_calls.load(); }
FIXTURE_EXPORT int64_t fixture_to_calls() { return g_to_calls.load(); }

// Copies chunk floats into each output from the same-numbered input and zeroes outputs beyond the
// inputs. Every buffer must hold at least chunk floats.
FIXTURE_EXPORT void haldrin_ProcessAudio_Planar(trel_instance* instance, const float* const* inputs,
                                                float* const* outputs) {
  auto* f = reinterpret_cast<FixtureInstance*>(instance);
  // Relaxed order is enough because the count is only read back and orders no other memory.
  f->calls.fetch_add(1, std::memory_order_relaxed);
  const size_t bytes = static_cast<size_t>(f->chunk) * sizeof(float);
  for (int32_t k = 0; k < f->outputs; ++k) {
    if (k < f->inputs) {
      std::memcpy(outputs[k], inputs[k], bytes);
    } else {
      std::memset(outputs[k], 0, bytes);
    }
  }
}

FIXTURE_EXPORT void haldrin_AudioConvertFrom(const void* source, float* destination, int64_t frames,
                                             int format) {
  g_from_calls.fetch_add(1, std::memory_order_relaxed);
  const auto* p = static_cast<const unsigned char*>(source);
  const int bytes = Bytes(format);
  const bool big = BigEndian(format);
  for (int64_t n = 0; n < frames; ++n, p += bytes) {
    uint32_t raw = Load(p, bytes, big);
    // Float formats reuse the loaded 32-bit word bit for bit as the sample.
    if (format >= 7) {
      std::memcpy(&destination[n], &raw, sizeof(float));
      continue;
    }
    int bits = Bits(format);
    // Shifting up and then arithmetically back sign-extends the sample; for example, 24-bit
    // 0xFFFFFF becomes -1. Dividing by 2^(bits-1) maps the result into [-1, 1).
    int32_t v = static_cast<int32_t>(raw << (32 - bits)) >> (32 - bits);
    destination[n] = static_cast<float>(static_cast<double>(v) / std::ldexp(1.0, bits - 1));
  }
}

FIXTURE_EXPORT void haldrin_AudioConvertTo(const float* source, void* destination, int64_t frames,
                                           int format) {
  g_to_calls.fetch_add(1, std::memory_order_relaxed);
  auto* p = static_cast<unsigned char*>(destination);
  const int bytes = Bytes(format);
  const bool big = BigEndian(format);
  for (int64_t n = 0; n < frames; ++n, p += bytes) {
    uint32_t raw;
    if (format >= 7) {
      std::memcpy(&raw, &source[n], sizeof(float));
    } else {
      int bits = Bits(format);
      double full = std::ldexp(1.0, bits - 1);
      // Scales by 2^(bits-1) and rounds to nearest, then clamps to [-full, full-1]. For example,
      // at 16 bits 1.0 becomes 32768 and is clamped to 32767.
      double v = std::nearbyint(static_cast<double>(source[n]) * full);
      v = std::fmin(std::fmax(v, -full), full - 1);
      // Two's-complement bits of the value; Store keeps only the low bytes.
      raw = static_cast<uint32_t>(static_cast<int32_t>(v));
    }
    Store(p, raw, bytes, big);
  }
}
