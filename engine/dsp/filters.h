// Biquad filters (RBJ cookbook, transposed direct form II) and the
// Linkwitz-Riley crossover pieces built from them.
// Real-time: noexcept, no allocation.
#pragma once

#include <cmath>
#include <numbers>

namespace haldrin::dsp {

struct BiquadCoefficients {
  float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
};

enum class FilterKind { kLowPass, kHighPass, kAllPass };

inline BiquadCoefficients DesignBiquad(FilterKind kind, double frequency, double sample_rate,
                                       double q = std::numbers::sqrt2 / 2) noexcept {
  double f = std::fmin(frequency, sample_rate * 0.45);
  double w0 = 2 * std::numbers::pi * f / sample_rate;
  double cw = std::cos(w0), alpha = std::sin(w0) / (2 * q);
  double a0 = 1 + alpha;
  double b0, b1, b2;
  switch (kind) {
    case FilterKind::kLowPass:
      b0 = (1 - cw) / 2;
      b1 = 1 - cw;
      b2 = b0;
      break;
    case FilterKind::kHighPass:
      b0 = (1 + cw) / 2;
      b1 = -(1 + cw);
      b2 = b0;
      break;
    default:
      b0 = 1 - alpha;
      b1 = -2 * cw;
      b2 = 1 + alpha;
      break;
  }
  BiquadCoefficients c;
  c.b0 = static_cast<float>(b0 / a0);
  c.b1 = static_cast<float>(b1 / a0);
  c.b2 = static_cast<float>(b2 / a0);
  c.a1 = static_cast<float>(-2 * cw / a0);
  c.a2 = static_cast<float>((1 - alpha) / a0);
  return c;
}

struct BiquadState {
  float z1 = 0, z2 = 0;
  float Run(const BiquadCoefficients& c, float x) noexcept {
    float y = c.b0 * x + z1;
    z1 = c.b1 * x - c.a1 * y + z2;
    z2 = c.b2 * x - c.a2 * y;
    return y;
  }
  float Sum() const noexcept { return z1 + z2; }
};

// Fourth-order Linkwitz-Riley: two identical Butterworth sections.
struct LR4State {
  BiquadState a, b;
  float Run(const BiquadCoefficients& c, float x) noexcept { return b.Run(c, a.Run(c, x)); }
  float Sum() const noexcept { return a.Sum() + b.Sum(); }
};

// True when every value summed into `sum` was finite (a sum of finite values
// only overflows when they are absurdly large, which is worth a reset too).
inline bool AllFinite(float sum) noexcept { return std::isfinite(sum); }

// Reset helper: the state of a stage that is no longer finite starts again
// from silence rather than carrying NaN or infinity for ever.
template <typename T>
inline void ResetAll(T& states) noexcept {
  for (auto& s : states) s = {};
}

// Plain comparisons: the chain's values are always finite, and std::fmax /
// std::fmin (NaN-aware) are library calls in the hot loops.
inline float Max(float a, float b) noexcept { return a > b ? a : b; }
inline float Min(float a, float b) noexcept { return a < b ? a : b; }

inline float DbToGain(float db) noexcept { return std::exp2(db * 0.16609640474f); }  // 10^(db/20)
inline float GainToDb(float gain) noexcept {
  return 6.0205999133f * std::log2(gain > 1e-10f ? gain : 1e-10f);
}

// One-pole smoothing coefficient for a time constant in ms.
inline float SmoothingCoefficient(float ms, float sample_rate) noexcept {
  float samples = ms * 0.001f * sample_rate;
  return samples < 1.0f ? 0.0f : std::exp(-1.0f / samples);
}

}  // namespace haldrin::dsp
