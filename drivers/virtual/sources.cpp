/*
 * Produces the float signals the driver feeds to its inputs, one Source object per input channel.
 * MakeSource turns a setting text into one of five generators and does all allocation and file
 * reading there. Each Render then only writes frames and advances the object's own state: a phase,
 * a generator state or a read position. Successive calls therefore continue the signal instead of
 * restarting it. Unrecognised settings and unreadable files fall back to silence with a message in
 * *problem.
 */
#include "sources.h"

#include <sndfile.h>

#include <cmath>
#include <cstdlib>
#include <numbers>

namespace trel::virtual_driver {
namespace {

class Silence : public Source {
 public:
  void Render(float* out, size_t frames) noexcept override {
    for (size_t n = 0; n < frames; ++n) out[n] = 0;
  }
};

class Sine : public Source {
 public:
  // Phase advance per frame in radians; 440 Hz at 48000 Hz gives about 0.0576.
  Sine(double hz, double rate) : step_(2 * std::numbers::pi * hz / rate) {}
  void Render(float* out, size_t frames) noexcept override {
    for (size_t n = 0; n < frames; ++n) {
      out[n] = static_cast<float>(0.25 * std::sin(phase_));
      // Wrapping the phase keeps it small so sin stays accurate over long runs; the output peaks
      // at 0.25.
      phase_ = std::fmod(phase_ + step_, 2 * std::numbers::pi);
    }
  }

 private:
  double step_;
  double phase_ = 0;
};

class Noise : public Source {
 public:
  // Multiplying by an odd constant is one-to-one modulo 2^32, so different seeds give different
  // starting states.
  explicit Noise(uint32_t seed) : state_(seed * 2654435761u + 1) {}
  void Render(float* out, size_t frames) noexcept override {
    for (size_t n = 0; n < frames; ++n) {
      // Xorshift steps with shifts 13, 17 and 5. The 32-bit state, read as signed and scaled by
      // 0.1 / 2^31, gives values within about ±0.1.
      state_ ^= state_ << 13;
      state_ ^= state_ >> 17;
      state_ ^= state_ << 5;
      out[n] = static_cast<float>(static_cast<int32_t>(state_)) * (0.1f / 2147483648.0f);
    }
  }

 private:
  uint32_t state_;
};

// A sung vowel: one period of harmonics shaped by three formants, read with
// a slow vibrato, under a syllable-like envelope.
class Voice : public Source {
 public:
  Voice(double f0, double rate) : f0_(f0), rate_(rate) {
    constexpr size_t kTable = 2048;
    table_.resize(kTable);
    const double formants[3][2] = {{700, 130}, {1220, 70}, {2600, 160}};
    // Adds harmonics of f0 up to 5000 Hz or half the rate, whichever is lower; f0 110 at 48000 Hz
    // gives harmonics 1 to 45 (4950 Hz). If f0 already reaches the limit, no harmonic is added and
    // the table stays silent.
    for (int h = 1; f0 * h < std::min(5000.0, rate / 2); ++h) {
      double f = f0 * h, gain = 0;
      // Each formant contributes 1 / (1 + ((f - centre) / width)^2), which is 1 at its centre and
      // 0.5 one width away.
      for (const auto& fm : formants) gain += 1.0 / (1.0 + std::pow((f - fm[0]) / fm[1], 2));
      gain /= h;  // glottal roll-off
      for (size_t n = 0; n < kTable; ++n) {
        table_[n] += static_cast<float>(
            gain * std::sin(2 * std::numbers::pi * h * static_cast<double>(n) / kTable));
      }
    }
    float peak = 0;
    for (float v : table_) peak = std::max(peak, std::fabs(v));
    // Scales the table so its peak is 0.3. An all-zero table is divided by 1 rather than by zero.
    for (float& v : table_) v *= 0.3f / (peak > 0 ? peak : 1);
  }
  void Render(float* out, size_t frames) noexcept override {
    const double size = static_cast<double>(table_.size());
    for (size_t n = 0; n < frames; ++n, t_ += 1 / rate_) {
      // Vibrato moves the pitch by ±1% at 5.5 Hz, and the envelope swings between 0.1 and 1.0 at
      // 2.7 Hz.
      double vibrato = 1 + 0.01 * std::sin(2 * std::numbers::pi * 5.5 * t_);
      double envelope = 0.55 + 0.45 * std::sin(2 * std::numbers::pi * 2.7 * t_);
      // The table is read at the truncated phase, without interpolation.
      out[n] = static_cast<float>(envelope) * table_[static_cast<size_t>(phase_)];
      phase_ = std::fmod(phase_ + size * f0_ * vibrato / rate_, size);
    }
    // Wrapping time every 1000 s keeps precision. 1000 s holds whole numbers of cycles at both 5.5
    // Hz and 2.7 Hz (5500 and 2700), so vibrato and envelope continue without a jump.
    t_ = std::fmod(t_, 1000.0);
  }

 private:
  double f0_;
  double rate_;
  std::vector<float> table_;
  double phase_ = 0;
  double t_ = 0;
};

class Wav : public Source {
 public:
  explicit Wav(std::vector<float> samples) : samples_(std::move(samples)) {}
  void Render(float* out, size_t frames) noexcept override {
    for (size_t n = 0; n < frames; ++n) {
      // Loops the file. MakeSource only builds a Wav with at least one sample, so the modulo never
      // divides by zero.
      out[n] = samples_[at_];
      at_ = (at_ + 1) % samples_.size();
    }
  }

 private:
  std::vector<float> samples_;
  size_t at_ = 0;
};

// The file's first channel, whole.
std::vector<float> ReadWav(const std::string& path, std::string* problem) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr) {
    *problem = "cannot read " + path + ": " + sf_strerror(nullptr);
    return {};
  }
  // Reads all frames interleaved, then keeps sample n * channels of each frame, which is the first
  // channel. got may be fewer than info.frames and sets the result's length.
  std::vector<float> frames(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
  sf_count_t got = sf_readf_float(file, frames.data(), info.frames);
  sf_close(file);
  std::vector<float> mono(static_cast<size_t>(got));
  for (size_t n = 0; n < mono.size(); ++n) mono[n] = frames[n * static_cast<size_t>(info.channels)];
  if (mono.empty()) *problem = path + " holds no samples";
  return mono;
}

}  // namespace

// Matching tries the exact words first, then the sine: and wav: prefixes. Voice pitch rises 17 Hz
// per channel (channel 2 gives 144 Hz) and noise seeds are channel + 1, so channels differ. A
// sine: frequency must lie strictly between 0 and half the rate. "sine:abc", or "sine:30000" at
// 48000 Hz, falls through to the unknown-source message.
std::unique_ptr<Source> MakeSource(std::string_view setting, int channel, double rate,
                                   std::string* problem) {
  std::string s(setting);
  if (s == "silence") return std::make_unique<Silence>();
  if (s == "noise") return std::make_unique<Noise>(static_cast<uint32_t>(channel) + 1);
  if (s == "voice" || s.empty()) return std::make_unique<Voice>(110.0 + 17.0 * channel, rate);
  if (s == "sine") return std::make_unique<Sine>(440.0, rate);
  if (s.rfind("sine:", 0) == 0) {
    double hz = std::atof(s.c_str() + 5);
    if (hz > 0 && hz < rate / 2) return std::make_unique<Sine>(hz, rate);
  } else if (s.rfind("wav:", 0) == 0) {
    std::vector<float> samples = ReadWav(s.substr(4), problem);
    if (!samples.empty()) return std::make_unique<Wav>(std::move(samples));
    // A failed read has already set *problem, so this returns before the generic message is
    // written.
    return std::make_unique<Silence>();
  }
  *problem = "unknown input source \"" + s + "\"";
  return std::make_unique<Silence>();
}

}  // namespace trel::virtual_driver
