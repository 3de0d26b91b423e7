// Real-time: the processing stages (see stages.h). noexcept, no allocation
// outside Init.
#include "dsp/stages.h"

#include <algorithm>
#include <cmath>

namespace haldrin::dsp {
namespace {

inline float Follow(float env, float x, float attack, float release) noexcept {
  return x > env ? x + (env - x) * attack : x + (env - x) * release;
}

inline float LinkedPeak(const Channels& x, uint32_t channels, uint32_t i) noexcept {
  float peak = 0.0f;
  for (uint32_t c = 0; c < channels; ++c) peak = std::fmax(peak, std::fabs(x[c][i]));
  return peak;
}

}  // namespace

void DeEsser::Configure(const Settings& s, float fs) noexcept {
  // Detect above the frequency; turn down from a little lower so the whole
  // sibilant band is reached, not only its upper half.
  detect_ = DesignBiquad(FilterKind::kHighPass, s.deesser_frequency, fs);
  lp_ = DesignBiquad(FilterKind::kLowPass, s.deesser_frequency / 1.5f, fs);
  hp_ = DesignBiquad(FilterKind::kHighPass, s.deesser_frequency / 1.5f, fs);
  on_ = s.deesser_on;
  threshold_db_ = s.deesser_threshold;
  threshold_ = DbToGain(s.deesser_threshold);
  range_ = s.deesser_range;
  attack_ = SmoothingCoefficient(1.0f, fs);
  release_ = SmoothingCoefficient(60.0f, fs);
  smooth_ = SmoothingCoefficient(2.0f, fs);
}

float DeEsser::Process(const Channels& x, uint32_t channels, uint32_t n) noexcept {
  float lowest = 1.0f;
  std::array<float, kMaxChannels> low{}, high{};
  for (uint32_t i = 0; i < n; ++i) {
    float peak = 0.0f;
    for (uint32_t c = 0; c < channels; ++c) {
      low[c] = lp_state_[c].Run(lp_, x[c][i]);
      high[c] = hp_state_[c].Run(hp_, x[c][i]);
      peak = std::fmax(peak, std::fabs(detect_state_[c].Run(detect_, x[c][i])));
    }
    env_ = Follow(env_, peak, attack_, release_);
    float target = 1.0f;
    if (on_ && env_ > threshold_) {
      float over = GainToDb(env_) - threshold_db_;
      target = DbToGain(-std::fmin(range_, over * 0.75f));
    }
    gain_ = target + (gain_ - target) * smooth_;
    for (uint32_t c = 0; c < channels; ++c) x[c][i] = low[c] + gain_ * high[c];
    lowest = std::fmin(lowest, gain_);
  }
  return lowest;
}

void BandSplit::Configure(const Settings& s, float fs) noexcept {
  float low = s.crossover_low, high = std::fmax(s.crossover_high, s.crossover_low * 1.5f);
  lp1_ = DesignBiquad(FilterKind::kLowPass, low, fs);
  hp1_ = DesignBiquad(FilterKind::kHighPass, low, fs);
  lp2_ = DesignBiquad(FilterKind::kLowPass, high, fs);
  hp2_ = DesignBiquad(FilterKind::kHighPass, high, fs);
  ap2_ = DesignBiquad(FilterKind::kAllPass, high, fs);
}

void BandSplit::Process(const Channels& x, const std::array<Channels, 3>& bands, uint32_t channels,
                        uint32_t n) noexcept {
  for (uint32_t c = 0; c < channels; ++c) {
    const float* in = x[c];
    float *lo = bands[0][c], *mid = bands[1][c], *hi = bands[2][c];
    for (uint32_t i = 0; i < n; ++i) {
      float rest = hp1_s_[c].Run(hp1_, in[i]);
      lo[i] = ap2_s_[c].Run(ap2_, lp1_s_[c].Run(lp1_, in[i]));
      mid[i] = lp2_s_[c].Run(lp2_, rest);
      hi[i] = hp2_s_[c].Run(hp2_, rest);
    }
  }
}

void BandGate::Configure(const Settings& s, float fs) noexcept {
  on_ = s.bandgate_on;
  for (int b = 0; b < 3; ++b) {
    threshold_[b] = DbToGain(s.bandgate_threshold[b]);
    floor_[b] = DbToGain(-s.bandgate_range[b]);
  }
  env_attack_ = SmoothingCoefficient(0.5f, fs);
  env_release_ = SmoothingCoefficient(20.0f, fs);
  attack_ = SmoothingCoefficient(s.bandgate_attack, fs);
  release_ = SmoothingCoefficient(s.bandgate_release, fs);
  hold_samples_ = static_cast<uint32_t>(s.bandgate_hold * 0.001f * fs);
}

void BandGate::Process(const std::array<Channels, 3>& bands, uint32_t channels, uint32_t n,
                       std::array<float, 3>& lowest, std::array<bool, 3>& gated) noexcept {
  for (int b = 0; b < 3; ++b) {
    float env = env_[b], gain = gain_[b], low = 1.0f;
    uint32_t hold = hold_[b];
    bool closed = false;
    for (uint32_t i = 0; i < n; ++i) {
      env = Follow(env, LinkedPeak(bands[b], channels, i), env_attack_, env_release_);
      if (env > threshold_[b]) {
        hold = hold_samples_;
      } else if (hold > 0) {
        --hold;
      }
      closed = on_ && env <= threshold_[b] && hold == 0;
      float target = closed ? floor_[b] : 1.0f;
      gain = target + (gain - target) * (target > gain ? attack_ : release_);
      for (uint32_t c = 0; c < channels; ++c) bands[b][c][i] *= gain;
      low = std::fmin(low, gain);
    }
    env_[b] = env;
    gain_[b] = gain;
    hold_[b] = hold;
    lowest[b] = low;
    gated[b] = closed;
  }
}

void BandCompressor::Configure(const Settings& s, float fs) noexcept {
  on_ = s.bandprocess_on;
  for (int b = 0; b < 3; ++b) {
    threshold_[b] = s.bandprocess_threshold[b];
    slope_[b] = 1.0f - 1.0f / std::fmax(1.0f, s.bandprocess_ratio[b]);
    makeup_[b] = s.bandprocess_makeup[b];
  }
  attack_ = SmoothingCoefficient(s.bandprocess_attack, fs);
  release_ = SmoothingCoefficient(s.bandprocess_release, fs);
  smooth_ = SmoothingCoefficient(2.0f, fs);
}

void BandCompressor::Process(const std::array<Channels, 3>& bands, uint32_t channels, uint32_t n,
                             std::array<float, 3>& lowest_db) noexcept {
  for (int b = 0; b < 3; ++b) {
    float env = env_[b], gain = gain_[b], low = 0.0f;
    for (uint32_t i = 0; i < n; ++i) {
      env = Follow(env, LinkedPeak(bands[b], channels, i), attack_, release_);
      float reduction = 0.0f, target = 1.0f;
      if (on_) {
        float level = GainToDb(env);
        if (level > threshold_[b]) reduction = (threshold_[b] - level) * slope_[b];
        target = DbToGain(reduction + makeup_[b]);
      }
      gain = target + (gain - target) * smooth_;
      for (uint32_t c = 0; c < channels; ++c) bands[b][c][i] *= gain;
      low = std::fmin(low, reduction);
    }
    env_[b] = env;
    gain_[b] = gain;
    lowest_db[b] = low;
  }
}

void Limiter::Init(uint32_t channels, float fs) {
  lookahead_ = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(0.0015 * fs)));
  delay_.assign(static_cast<size_t>(channels) * lookahead_, 0.0f);
  min_value_.assign(lookahead_ + 2, 1.0f);
  min_index_.assign(lookahead_ + 2, 0);
}

void Limiter::Configure(const Settings& s, float fs) noexcept {
  on_ = s.limiter_on;
  ceiling_ = DbToGain(s.limiter_ceiling);
  // The gain has `lookahead_` samples to reach the target: five time constants.
  attack_ = std::exp(-5.0f / static_cast<float>(lookahead_));
  release_ = SmoothingCoefficient(s.limiter_release, fs);
}

float Limiter::Process(const Channels& x, uint32_t channels, uint32_t n) noexcept {
  const uint32_t cap = lookahead_ + 2;
  float lowest = 1.0f;
  for (uint32_t i = 0; i < n; ++i, ++sample_index_) {
    float peak = LinkedPeak(x, channels, i);
    float required = (on_ && peak > ceiling_) ? ceiling_ / peak : 1.0f;
    // sliding minimum: drop larger values from the back, expired ones from the front
    while (min_size_ > 0 && min_value_[(min_head_ + min_size_ - 1) % cap] >= required) --min_size_;
    uint32_t slot = (min_head_ + min_size_) % cap;
    min_value_[slot] = required;
    min_index_[slot] = sample_index_;
    ++min_size_;
    while (min_index_[min_head_] + lookahead_ < sample_index_) {
      min_head_ = (min_head_ + 1) % cap;
      --min_size_;
    }
    float target = min_value_[min_head_];
    gain_ = target + (gain_ - target) * (target < gain_ ? attack_ : release_);
    for (uint32_t c = 0; c < channels; ++c) {
      float* line = &delay_[static_cast<size_t>(c) * lookahead_];
      float delayed = line[delay_pos_];
      line[delay_pos_] = x[c][i];
      float y = delayed * gain_;
      if (on_) y = std::fmax(-ceiling_, std::fmin(ceiling_, y));
      x[c][i] = y;
    }
    delay_pos_ = delay_pos_ + 1 == lookahead_ ? 0 : delay_pos_ + 1;
    lowest = std::fmin(lowest, gain_);
  }
  return lowest;
}

void DryDelay::Init(uint32_t channels, uint32_t frames) {
  length_ = std::max<uint32_t>(1, frames);
  buffer_.assign(static_cast<size_t>(channels) * length_, 0.0f);
}

void DryDelay::Process(const float* const* in, const Channels& out, uint32_t channels,
                       uint32_t n) noexcept {
  uint32_t pos = pos_;
  for (uint32_t c = 0; c < channels; ++c) {
    float* line = &buffer_[static_cast<size_t>(c) * length_];
    pos = pos_;
    for (uint32_t i = 0; i < n; ++i) {
      float delayed = line[pos];
      line[pos] = in[c][i];
      out[c][i] = delayed;
      pos = pos + 1 == length_ ? 0 : pos + 1;
    }
  }
  pos_ = pos;
}

}  // namespace haldrin::dsp
