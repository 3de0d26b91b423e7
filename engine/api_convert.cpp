// Exports: sample-format conversion. Real-time: no allocation (apart from
// GetAudioConverter/FreeAudioConverter, which are control calls), no lock.
#include <algorithm>
#include <new>

#include "api.h"
#include "convert/convert.h"

using namespace haldrin;

namespace {

// The state a converter handle points to: the sample format, the channel and frame counts checked
// by haldrin_GetAudioConverter, and whether the float side is planar or interleaved.
struct Converter {
  int format;
  int64_t channels;
  int64_t frames;
  int target;
};

Converter* FromHandle(trel_converter* c) { return reinterpret_cast<Converter*>(c); }

// Frames per pass in haldrin_AudioMonoFromLiveStereo; it bounds that function's two stack buffers
// to 256 floats each.
constexpr int64_t kBlock = 256;

}  // namespace

HALDRIN_API void haldrin_AudioConvertFrom(const void* source, float* destination, int64_t frames,
                                          int format) {
  convert::FromDevice(source, destination, frames, format);
}

HALDRIN_API void haldrin_AudioConvertTo(const float* source, void* destination, int64_t frames,
                                        int format) {
  convert::ToDevice(source, destination, frames, format);
}

// Averages the two interleaved channels of each frame. frames counts per channel, so stereo holds
// 2 * frames floats.
HALDRIN_API void haldrin_StereoToMono(const float* stereo, float* mono, int64_t frames) {
  if (stereo == nullptr || mono == nullptr) return;
  for (int64_t i = 0; i < frames; ++i) mono[i] = 0.5f * (stereo[2 * i] + stereo[2 * i + 1]);
}

HALDRIN_API void haldrin_MonoToStereo(const float* mono, float* stereo, int64_t frames) {
  if (stereo == nullptr || mono == nullptr) return;
  for (int64_t i = 0; i < frames; ++i) stereo[2 * i] = stereo[2 * i + 1] = mono[i];
}

HALDRIN_API void haldrin_StereoToMono_Planar(const float* left, const float* right, float* mono,
                                             int64_t frames) {
  if (left == nullptr || right == nullptr || mono == nullptr) return;
  for (int64_t i = 0; i < frames; ++i) mono[i] = 0.5f * (left[i] + right[i]);
}

HALDRIN_API void haldrin_MonoToStereo_Planar(const float* mono, float* left, float* right,
                                             int64_t frames) {
  if (left == nullptr || right == nullptr || mono == nullptr) return;
  for (int64_t i = 0; i < frames; ++i) left[i] = right[i] = mono[i];
}

// Converts interleaved two-channel device samples in blocks of up to 256 frames, so no heap buffer
// is needed, and averages the channels. The right channel starts one sample width after the left,
// and both calls pass 2, the number of interleaved channels. 600 frames run as 256, 256 and 88,
// and the last block starts 512 * 2 * bytes into source.
HALDRIN_API void haldrin_AudioMonoFromLiveStereo(const void* source, float* mono, int64_t frames,
                                                 int format) {
  size_t bytes = convert::SampleBytes(format);
  // An unknown format gives width 0, and the call returns without writing.
  if (source == nullptr || mono == nullptr || bytes == 0) return;
  const auto* s = static_cast<const uint8_t*>(source);
  float left[kBlock], right[kBlock];
  for (int64_t done = 0; done < frames; done += kBlock) {
    int64_t n = std::min(kBlock, frames - done);
    const uint8_t* at = s + static_cast<size_t>(done) * 2 * bytes;
    convert::FromDevice(at, left, n, format, 2);
    convert::FromDevice(at + bytes, right, n, format, 2);
    for (int64_t i = 0; i < n; ++i) mono[done + i] = 0.5f * (left[i] + right[i]);
  }
}

// Writes the same mono samples to both interleaved channels, the second starting one sample width
// later. No float scratch is needed, so each channel converts in a single call.
HALDRIN_API void haldrin_AudioMonoToLiveStereo(const float* mono, void* destination, int64_t frames,
                                               int format) {
  size_t bytes = convert::SampleBytes(format);
  if (destination == nullptr || mono == nullptr || bytes == 0) return;
  auto* d = static_cast<uint8_t*>(destination);
  convert::ToDevice(mono, d, frames, format, 2);
  convert::ToDevice(mono, d + bytes, frames, format, 2);
}

// Returns null for any out-of-range argument: channels must be 1 to 1024, frames 1 to 2^24,
// reserved 0, and target one of the two kinds. The nothrow new also gives null when allocation
// fails. These limits keep frames * channels within 2^34, well inside int64_t.
HALDRIN_API trel_converter* haldrin_GetAudioConverter(int format, int64_t channels, int64_t frames,
                                                      int64_t reserved, int target) {
  if (convert::SampleBytes(format) == 0 || channels < 1 || channels > 1024 || frames < 1 ||
      frames > (1 << 24) || reserved != 0 ||
      (target != TREL_CONVERTER_PLANAR && target != TREL_CONVERTER_INTERLEAVED))
    return nullptr;
  return reinterpret_cast<trel_converter*>(new (std::nothrow)
                                               Converter{format, channels, frames, target});
}

HALDRIN_API void haldrin_FreeAudioConverter(trel_converter* converter) {
  delete FromHandle(converter);
}

// With an interleaved target, the device block converts as one run of frames * channels samples.
// Otherwise channel ch starts ch sample widths into source, steps by the channel count, and fills
// its own run of frames floats. With 2 channels and 4 frames, channel 1 reads from byte offset
// bytes and fills destination[4] to [7].
HALDRIN_API void haldrin_AudioConverter_From(trel_converter* converter, const void* source,
                                             float* destination) {
  if (converter == nullptr || source == nullptr || destination == nullptr) return;
  const Converter& c = *FromHandle(converter);
  if (c.target == TREL_CONVERTER_INTERLEAVED) {
    convert::FromDevice(source, destination, c.frames * c.channels, c.format);
    return;
  }
  size_t bytes = convert::SampleBytes(c.format);
  for (int64_t ch = 0; ch < c.channels; ++ch) {
    convert::FromDevice(static_cast<const uint8_t*>(source) + ch * bytes,
                        destination + ch * c.frames, c.frames, c.format,
                        static_cast<size_t>(c.channels));
  }
}

// Mirror of haldrin_AudioConverter_From. Planar float channels are written interleaved into the
// device buffer, with channel ch starting ch sample widths in.
HALDRIN_API void haldrin_AudioConverter_To(trel_converter* converter, const float* source,
                                           void* destination) {
  if (converter == nullptr || source == nullptr || destination == nullptr) return;
  const Converter& c = *FromHandle(converter);
  if (c.target == TREL_CONVERTER_INTERLEAVED) {
    convert::ToDevice(source, destination, c.frames * c.channels, c.format);
    return;
  }
  size_t bytes = convert::SampleBytes(c.format);
  for (int64_t ch = 0; ch < c.channels; ++ch) {
    convert::ToDevice(source + ch * c.frames, static_cast<uint8_t*>(destination) + ch * bytes,
                      c.frames, c.format, static_cast<size_t>(c.channels));
  }
}
