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

 private:
  BiquadCoefficients lp_, hp_, detect_;
  std::array<LR4State, kMaxChannels> lp_state_{}, hp_state_{}, detect_state_{};
  bool on_ = true;
  float threshold_db_ = -30, threshold_ = 0.03f, range_ = 10;
  float attack_ = 0, release_ = 0, smooth_ = 0;
  float env_ = 0, gain_ = 1;
};

// Linkwitz-Riley (fourth order) split into low, mid and high; the low band
// passes an all-pass at the upper crossover so the bands sum flat.
class BandSplit {
 public:
  void Configure(const Settings& s, float sample_rate) noexcept;
  void Process(const Channels& x, const std::array<Channels, 3>& bands, uint32_t channels,
               uint32_t n) noexcept;

 private:
  BiquadCoefficients lp1_, hp1_, lp2_, hp2_, ap2_;
  std::array<LR4State, kMaxChannels> lp1_s_{}, hp1_s_{}, lp2_s_{}, hp2_s_{};
  std::array<BiquadState, kMaxChannels> ap2_s_{};
};

// Per band noise gate: below its threshold a band is attenuated by its range
// after the hold time.
class BandGate {
 public:
  void Configure(const Settings& s, float sample_rate) noexcept;
  // lowest gain per band; `gated` tells which bands are closed at the end
  void Process(const std::array<Channels, 3>& bands, uint32_t channels, uint32_t n,
               std::array<float, 3>& lowest, std::array<bool, 3>& gated) noexcept;

 private:
  bool on_ = true;
  std::array<float, 3> threshold_{}, floor_{};
  float env_attack_ = 0, env_release_ = 0, attack_ = 0, release_ = 0;
  uint32_t hold_samples_ = 0;
  std::array<float, 3> env_{}, gain_{1, 1, 1};
  std::array<uint32_t, 3> hold_{};
};

// Per band compressor with make-up gain.
class BandCompressor {
 public:
  void Configure(const Settings& s, float sample_rate) noexcept;
  void Process(const std::array<Channels, 3>& bands, uint32_t channels, uint32_t n,
               std::array<float, 3>& lowest_db) noexcept;

 private:
  bool on_ = true;
  std::array<float, 3> threshold_{}, slope_{}, makeup_{};
  float attack_ = 0, release_ = 0, smooth_ = 0;
  std::array<float, 3> env_{}, gain_{1, 1, 1};
};

// Look-ahead peak limiter: the gain starts falling before a peak leaves the
// delay line, and a final clamp makes the ceiling hard.
class Limiter {
 public:
  void Init(uint32_t channels, float sample_rate);  // allocates: control thread
  uint32_t Latency() const noexcept { return lookahead_; }
  void Configure(const Settings& s, float sample_rate) noexcept;
  float Process(const Channels& x, uint32_t channels, uint32_t n) noexcept;  // lowest gain

 private:
  uint32_t lookahead_ = 1;
  std::vector<float> delay_;  // channels x lookahead
  uint32_t delay_pos_ = 0;
  // sliding minimum of the required gain over lookahead + 1 samples
  std::vector<float> min_value_;
  std::vector<uint64_t> min_index_;
  uint32_t min_head_ = 0, min_size_ = 0;
  uint64_t sample_index_ = 0;
  bool on_ = true;
  float ceiling_ = 0.89f, attack_ = 0, release_ = 0, gain_ = 1;
};

// A fixed delay of the unprocessed input, so bypass keeps the chain's latency.
class DryDelay {
 public:
  void Init(uint32_t channels, uint32_t frames);
  void Process(const float* const* in, const Channels& out, uint32_t channels, uint32_t n) noexcept;

 private:
  uint32_t length_ = 1, pos_ = 0;
  std::vector<float> buffer_;
};

}  // namespace haldrin::dsp
