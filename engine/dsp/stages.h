// The processing stages of the chain. Each works in place on planar buffers
// of `channels` channels, stereo-linked (one detector over all channels), and
// returns what its meter shows. Stages switched off glide to unity gain
// instead of jumping, so switching never clicks.
// Real-time: noexcept, no allocation, no locks.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "description.h"
#include "dsp/filters.h"
#include "dsp/settings.h"

namespace haldrin::dsp {

using Channels = std::array<float*, kMaxChannels>;

// Split-band de-esser: the band above the frequency is turned down when its
// level passes the threshold, by at most the range.
class DeEsser {
 public:
  void Configure(const Settings& s, float sample_rate) noexcept;
  float Process(const Channels& x, uint32_t channels, uint32_t n) noexcept;  // lowest gain
  // Where the split's bands cross (they sum to an all-pass there).
  float split_hz() const noexcept { return split_hz_; }

 private:
  void Heal(uint32_t channels) noexcept;

  float split_hz_ = 4000;
  BiquadCoefficients lp_, hp_, detect_;
  std::array<LR4State, kMaxChannels> lp_state_{}, hp_state_{}, detect_state_{};
  bool on_ = true;
  float threshold_db_ = -30, threshold_ = 0.03f, range_ = 10;
  float attack_ = 0, release_ = 0, smooth_ = 0;
  float env_ = 0, gain_ = 1;
};

// Linkwitz-Riley (fourth order) split into low, mid and high; the low band
// passes an all-pass at the upper crossover so the bands sum flat (to the
// all-passes of both crossovers).
class BandSplit {
 public:
  void Configure(const Settings& s, float sample_rate) noexcept;
  void Process(const Channels& x, const std::array<Channels, 3>& bands, uint32_t channels,
               uint32_t n) noexcept;
  float low() const noexcept { return low_; }
  float high() const noexcept { return high_; }

 private:
  void Heal(uint32_t channels) noexcept;

  float low_ = 250, high_ = 3000;
  BiquadCoefficients lp1_, hp1_, lp2_, hp2_, ap2_;
  std::array<LR4State, kMaxChannels> lp1_s_{}, hp1_s_{}, lp2_s_{}, hp2_s_{};
  std::array<BiquadState, kMaxChannels> ap2_s_{};
};

// Level of a band that reads a steady tone flat: the highest magnitude over
// a window of at least half a period of the lowest frequency the band
// carries (kept as the maxima of kBlocks blocks, so the window slides
// without a buffer). A level that never ripples with the waveform neither
// distorts low notes nor charges only on the crests; a lone click leaves it
// with the window.
class HeldPeak {
 public:
  static constexpr uint32_t kBlocks = 8;

  void Configure(float hold_seconds, float sample_rate) noexcept;
  float Run(float magnitude) noexcept {
    current_ = Max(current_, magnitude);
    if (++count_ >= block_) {
      blocks_[pos_] = current_;
      pos_ = pos_ + 1 == kBlocks ? 0 : pos_ + 1;
      current_ = 0.0f;
      count_ = 0;
      window_ = 0.0f;
      for (float b : blocks_) window_ = Max(window_, b);
    }
    return Max(window_, current_);
  }
  void Reset() noexcept {
    blocks_ = {};
    window_ = current_ = 0.0f;
    count_ = 0;
  }
  float level() const noexcept { return Max(window_, current_); }

 private:
  uint32_t block_ = 1, count_ = 0, pos_ = 0;
  std::array<float, kBlocks> blocks_{};
  float window_ = 0.0f, current_ = 0.0f;
};

// Per band noise gate. Each band's detector reaches half an octave past the
// band's crossovers, so a tone sitting on a crossover (split half and half
// between two bands) still opens both. A band opens above its threshold and
// closes only below the threshold less a fixed hysteresis once the hold time
// has passed, so noise near the threshold does not make it flutter. The gain
// moves along an S-curve (no kink at its start), so opening does not splatter.
class BandGate {
 public:
  static constexpr float kHysteresisDb = 6.0f;
  static constexpr float kDetectorSpread = 1.5f;  // detector edges past the crossovers

  void Configure(const Settings& s, float sample_rate) noexcept;
  // `x` is the signal before the split (the detectors' input).
  // lowest gain per band; `gated` tells which bands are closed at the end
  void Process(const Channels& x, const std::array<Channels, 3>& bands, uint32_t channels,
               uint32_t n, std::array<float, 3>& lowest, std::array<bool, 3>& gated) noexcept;

 private:
  void Heal(uint32_t channels) noexcept;

  bool on_ = true;
  BiquadCoefficients low_lp_, mid_hp_, mid_lp_, high_hp_;
  std::array<BiquadState, kMaxChannels> low_lp_s_{}, mid_hp_s_{}, mid_lp_s_{}, high_hp_s_{};
  std::array<HeldPeak, 3> level_{};
  std::array<float, 3> open_above_{}, close_below_{}, floor_{};
  float attack_step_ = 1, release_step_ = 1;
  uint32_t hold_samples_ = 0;
  std::array<uint32_t, 3> hold_{};
  std::array<bool, 3> open_{true, true, true};  // closes after the hold if quiet
  // S-curve from `from_` to `to_`, `t_` running 0..1 by `step_`
  std::array<float, 3> gain_{1, 1, 1}, from_{1, 1, 1}, to_{1, 1, 1}, t_{1, 1, 1}, step_{1, 1, 1};
};

// Per band compressor with make-up gain. The level is a held peak (flat on a
// steady tone); attack and release act on the gain in dB, so the set times
// are the times the gain takes to make 63 % of a change.
class BandCompressor {
 public:
  void Configure(const Settings& s, float sample_rate) noexcept;
  // lowest gain per band in dB (the applied reduction, make-up not counted)
  void Process(const std::array<Channels, 3>& bands, uint32_t channels, uint32_t n,
               std::array<float, 3>& lowest_db) noexcept;

 private:
  void Heal() noexcept;

  bool on_ = true;
  std::array<float, 3> threshold_{}, threshold_gain_{}, slope_{}, makeup_{};
  float attack_ = 0, release_ = 0, makeup_smooth_ = 0;
  std::array<HeldPeak, 3> level_{};
  std::array<float, 3> reduction_{}, makeup_now_{}, db_now_{}, gain_now_{1, 1, 1};
};

// Look-ahead true-peak limiter. The detector estimates the signal between
// samples (4x, a short least-squares interpolator); the required gain is held
// at its minimum over the look-ahead and smoothed by a moving average of the
// same length, so the gain has reached every peak's requirement when the
// peak leaves the delay line: the final clamp is only a guard. A change of
// ceiling or of the on switch reaches the clamp when the samples limited
// under the old setting have left.
class Limiter {
 public:
  static constexpr uint32_t kTaps = 24;  // interpolator length per phase
  static constexpr uint32_t kDetectorLag = kTaps / 2;
  static constexpr float kMargin = 0.995f;  // aim a little under the ceiling

  void Init(uint32_t channels, float sample_rate);  // allocates: control thread
  uint32_t Latency() const noexcept { return lookahead_; }
  void Configure(const Settings& s, float sample_rate) noexcept;
  float Process(const Channels& x, uint32_t channels, uint32_t n) noexcept;  // lowest gain

 private:
  float TruePeak(uint32_t channels, const Channels& x, uint32_t i) noexcept;
  void Heal(uint32_t channels) noexcept;

  uint32_t channels_ = 0, lookahead_ = 16, average_ = 8;
  std::vector<float> delay_;  // channels x lookahead
  uint32_t delay_pos_ = 0;
  std::vector<float> history_;  // channels x 2 kTaps: the newest kTaps twice over
  uint32_t history_pos_ = 0;
  std::array<std::array<float, kTaps>, 3> phase_{};  // interpolator at 1/4, 1/2, 3/4
  // sliding minimum of the required gain
  std::vector<float> min_value_;
  std::vector<uint64_t> min_index_;
  uint32_t min_head_ = 0, min_size_ = 0, min_window_ = 0;
  uint64_t sample_index_ = 0;
  // moving average of the held gain
  std::vector<float> held_;
  uint32_t held_pos_ = 0;
  float held_sum_ = 0, released_ = 1, gain_ = 1;
  bool on_ = true, clamp_on_ = true, fresh_ = true;
  float ceiling_ = 0.89f, clamp_ceiling_ = 0.89f, release_ = 0;
  uint32_t clamp_switch_in_ = 0;
};

// The unprocessed input, delayed to the chain's latency, in two forms: a
// plain copy (bypass once settled, bit-exact) and a matched copy through the
// same all-passes as the processed path, so a crossfade between processed and
// dry never cancels a frequency. Between the two, the matched copy's
// all-pass frequencies glide up to just under half the sample rate, where
// they no longer turn the phase of anything audible, and a short crossfade
// reaches the plain copy. Gliding upwards leaves the low notes (long periods)
// alone; the sections are normalized lattices, which keep their level while
// their coefficients move, in double precision.
class DryPath {
 public:
  static constexpr uint32_t kSections = 3;        // de-esser, low and high crossover
  static constexpr double kEndOfNyquist = 0.999;  // where the glide ends
  static constexpr uint32_t kRedesignEvery = 16;  // samples between coefficient updates

  void Init(uint32_t channels, uint32_t latency, float sample_rate);  // allocates: control thread
  // The all-passes of the processed path: the de-esser's split and both
  // crossovers.
  void Configure(const DeEsser& deesser, const BandSplit& split) noexcept;
  // The plain copy of `in`, delayed by the latency.
  void Delay(const Channels& in, const Channels& plain, uint32_t channels, uint32_t n) noexcept;
  // 0: the processed path's all-passes, 1: all near half the sample rate.
  void SetMorph(float amount) noexcept;
  float Match(uint32_t channel, float x) noexcept {
    double v = x;
    for (uint32_t s = 0; s < kSections; ++s) {
      Section& q = state_[s][channel];
      const Lattice& k = now_[s];
      double f1 = k.c2 * v - k.k2 * q.s2;
      double out = k.k2 * v + k.c2 * q.s2;
      double f0 = k.c1 * f1 - k.k1 * q.s1;
      q.s2 = k.k1 * f1 + k.c1 * q.s1;
      q.s1 = f0;
      v = out;
    }
    return static_cast<float>(v);
  }
  void Heal(uint32_t channels) noexcept;

 private:
  struct Lattice {  // reflection coefficients and their cosines
    double k1 = 0, k2 = 0, c1 = 1, c2 = 1;
  };
  struct Section {
    double s1 = 0, s2 = 0;
  };
  Lattice Design(double hz) const noexcept;

  double fs_ = 48000;
  uint32_t length_ = 1, pos_ = 0;
  std::vector<float> buffer_;
  std::array<double, kSections> base_hz_{4000, 250, 3000};
  std::array<Lattice, kSections> now_{};
  float morph_ = 0.0f;
  uint32_t since_design_ = 0;
  std::array<std::array<Section, kMaxChannels>, kSections> state_{};
};

}  // namespace haldrin::dsp
