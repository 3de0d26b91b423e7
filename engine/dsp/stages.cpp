// Real-time: the processing stages (see stages.h). noexcept, no allocation
// outside Init.
#include "dsp/stages.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <numbers>

namespace haldrin::dsp {
namespace {

// One-pole follower: the coefficient weights the old envelope, using attack while the input is
// above it and release otherwise. E.g. env 0, x 1, attack 0.9 gives 0.1.
inline float Follow(float env, float x, float attack, float release) noexcept {
  return x > env ? x + (env - x) * attack : x + (env - x) * release;
}

// Samples a frequency below which a band carries (almost) nothing: a level
// held for half its period reads a steady tone flat.
inline float HalfPeriod(float lowest_hz) noexcept { return 0.5f / lowest_hz; }
// The low band's level window is HalfPeriod(40) = 0.5 / 40 = 12.5 ms.
constexpr float kLowestLowHz = 40.0f;

// The upper crossover stays half an octave above the lower one.
inline float UpperCrossover(const Settings& s) noexcept {
  // E.g. crossovers of 250 and 300 Hz give an upper one of 375 Hz; 250 and 3000 leave 3000.
  return Max(s.crossover_high, s.crossover_low * 1.5f);
}

inline float LinkedPeak(const Channels& x, uint32_t channels, uint32_t i) noexcept {
  float peak = 0.0f;
  for (uint32_t c = 0; c < channels; ++c) peak = Max(peak, std::fabs(x[c][i]));
  return peak;
}

}  // namespace

void DeEsser::Configure(const Settings& s, float fs) noexcept {
  // Detect above the frequency; turn down from a little lower so the whole
  // sibilant band is reached, not only its upper half.
  detect_ = DesignBiquad(FilterKind::kHighPass, s.deesser_frequency, fs);
  // E.g. a 6 kHz setting detects above 6 kHz but splits at 4 kHz; DryPath reads this split through
  // split_hz().
  split_hz_ = s.deesser_frequency / 1.5f;
  // LR4 halves, so low + high at unity gain is the all-pass sum rather than the dry input.
  lp_ = DesignBiquad(FilterKind::kLowPass, split_hz_, fs);
  hp_ = DesignBiquad(FilterKind::kHighPass, split_hz_, fs);
  on_ = s.deesser_on;
  threshold_db_ = s.deesser_threshold;
  // The threshold is kept both ways: linear for the per-sample comparison, dB for the overshoot.
  threshold_ = DbToGain(s.deesser_threshold);
  range_ = s.deesser_range;
  // Fixed times: attack 1, release 60, and 2 for smooth_, which glides the applied gain so that a
  // jump in the target does not click.
  attack_ = SmoothingCoefficient(1.0f, fs);
  release_ = SmoothingCoefficient(60.0f, fs);
  smooth_ = SmoothingCoefficient(2.0f, fs);
}

// Per sample, splits every channel, follows the linked peak of the detector band, and glides the
// high band's gain toward its target. Returns the block's lowest gain, which is 1 when n is 0. The
// filters keep running while off, so their state is current when the de-esser is switched back on.
float DeEsser::Process(const Channels& x, uint32_t channels, uint32_t n) noexcept {
  float lowest = 1.0f;
  std::array<float, kMaxChannels> low{}, high{};
  for (uint32_t i = 0; i < n; ++i) {
    float peak = 0.0f;
    for (uint32_t c = 0; c < channels; ++c) {
      low[c] = lp_state_[c].Run(lp_, x[c][i]);
      high[c] = hp_state_[c].Run(hp_, x[c][i]);
      peak = Max(peak, std::fabs(detect_state_[c].Run(detect_, x[c][i])));
    }
    env_ = Follow(env_, peak, attack_, release_);
    float target = 1.0f;
    if (on_ && env_ > threshold_) {
      // The reduction is three quarters of the overshoot in dB, capped at range_. E.g. threshold
      // -30 dB and envelope -18 dB: over 12, min(10, 9) = 9 dB, target ≈ 0.355.
      float over = GainToDb(env_) - threshold_db_;
      target = DbToGain(-Min(range_, over * 0.75f));
    }
    // With on_ false the target stays 1, so the gain glides back to unity instead of jumping.
    gain_ = target + (gain_ - target) * smooth_;
    for (uint32_t c = 0; c < channels; ++c) x[c][i] = low[c] + gain_ * high[c];
    lowest = Min(lowest, gain_);
  }
  Heal(channels);
  return lowest;
}

// One sum covers all the state, since a NaN or infinity anywhere makes it non-finite. If the sum
// fails AllFinite, every filter clears and the envelope and gain return to 0 and unity.
void DeEsser::Heal(uint32_t channels) noexcept {
  float sum = env_ + gain_;
  for (uint32_t c = 0; c < channels; ++c)
    sum += lp_state_[c].Sum() + hp_state_[c].Sum() + detect_state_[c].Sum();
  if (AllFinite(sum)) return;
  ResetAll(lp_state_);
  ResetAll(hp_state_);
  ResetAll(detect_state_);
  env_ = 0.0f;
  gain_ = 1.0f;
}

void BandSplit::Configure(const Settings& s, float fs) noexcept {
  low_ = s.crossover_low;
  // Kept as used, the upper one already raised by UpperCrossover, so DryPath matches the same
  // frequencies.
  high_ = UpperCrossover(s);
  lp1_ = DesignBiquad(FilterKind::kLowPass, low_, fs);
  hp1_ = DesignBiquad(FilterKind::kHighPass, low_, fs);
  lp2_ = DesignBiquad(FilterKind::kLowPass, high_, fs);
  hp2_ = DesignBiquad(FilterKind::kHighPass, high_, fs);
  // A second-order all-pass at the upper crossover for the low band, which never passes through
  // that crossover's split.
  ap2_ = DesignBiquad(FilterKind::kAllPass, high_, fs);
}

// x is only read; bands[0..2] receive low, mid and high. Each channel has its own filter states,
// so channels run one after another.
void BandSplit::Process(const Channels& x, const std::array<Channels, 3>& bands, uint32_t channels,
                        uint32_t n) noexcept {
  for (uint32_t c = 0; c < channels; ++c) {
    const float* in = x[c];
    float *lo = bands[0][c], *mid = bands[1][c], *hi = bands[2][c];
    for (uint32_t i = 0; i < n; ++i) {
      // rest is everything above the low crossover; it is then split at the upper one into mid and
      // high.
      float rest = hp1_s_[c].Run(hp1_, in[i]);
      // The low band goes through its low-pass and then the all-pass, so it carries the upper
      // crossover's phase turn like mid + high.
      lo[i] = ap2_s_[c].Run(ap2_, lp1_s_[c].Run(lp1_, in[i]));
      mid[i] = lp2_s_[c].Run(lp2_, rest);
      hi[i] = hp2_s_[c].Run(hp2_, rest);
    }
  }
  Heal(channels);
}

void BandSplit::Heal(uint32_t channels) noexcept {
  float sum = 0.0f;
  for (uint32_t c = 0; c < channels; ++c)
    sum += lp1_s_[c].Sum() + hp1_s_[c].Sum() + lp2_s_[c].Sum() + hp2_s_[c].Sum() + ap2_s_[c].Sum();
  if (AllFinite(sum)) return;
  ResetAll(lp1_s_);
  ResetAll(hp1_s_);
  ResetAll(lp2_s_);
  ResetAll(hp2_s_);
  ResetAll(ap2_s_);
}

// Sets the block length so that kBlocks blocks span the hold time, with at least one sample per
// block. E.g. 12.5 ms at 48 kHz is 600 samples, 75 per block; Run then covers the 8 full blocks
// plus the block in progress.
void HeldPeak::Configure(float hold_seconds, float sample_rate) noexcept {
  block_ =
      std::max<uint32_t>(1, static_cast<uint32_t>(std::ceil(hold_seconds * sample_rate / kBlocks)));
}

void BandGate::Configure(const Settings& s, float fs) noexcept {
  on_ = s.bandgate_on;
  const float low = s.crossover_low, high = UpperCrossover(s);
  const float k = kDetectorSpread;
  constexpr double kButterworth = std::numbers::sqrt2 / 2;
  // Single biquads with Q √2/2, each edge moved kDetectorSpread past its crossover. E.g.
  // crossovers of 250 and 3000 Hz give a low detector below 375 Hz, a mid one from 166.7 to 4500
  // Hz, and a high one above 2000 Hz.
  low_lp_ = DesignBiquad(FilterKind::kLowPass, low * k, fs, kButterworth);
  mid_hp_ = DesignBiquad(FilterKind::kHighPass, low / k, fs, kButterworth);
  mid_lp_ = DesignBiquad(FilterKind::kLowPass, high * k, fs, kButterworth);
  high_hp_ = DesignBiquad(FilterKind::kHighPass, high / k, fs, kButterworth);
  level_[0].Configure(HalfPeriod(kLowestLowHz), fs);
  // The window is half a period at an octave below each detector's lower edge, and at least 5 ms.
  // E.g. 250 Hz gives 250 / 3 = 83.3 Hz, a 6 ms window; 3000 Hz gives 1000 Hz, 0.5 ms, which is
  // raised to 5 ms.
  level_[1].Configure(Max(0.005f, HalfPeriod(low / (2 * k))), fs);
  level_[2].Configure(Max(0.005f, HalfPeriod(high / (2 * k))), fs);
  for (int b = 0; b < 3; ++b) {
    // E.g. a -50 dB threshold with a 20 dB range opens above -50 dB, closes below -56 dB, and has
    // a closed gain of 0.1.
    open_above_[b] = DbToGain(s.bandgate_threshold[b]);
    close_below_[b] = DbToGain(s.bandgate_threshold[b] - kHysteresisDb);
    floor_[b] = DbToGain(-s.bandgate_range[b]);
  }
  // The S-curve makes 63 % of its way at 0.59 of its length, where a
  // one-pole of the same time constant would be.
  attack_step_ = 0.59f / Max(1.0f, s.bandgate_attack * 0.001f * fs);
  // E.g. 10 ms at 48 kHz is 480 samples, so the step is 0.59 / 480: t reaches 0.59 at 480 samples
  // and 1 at about 814. The Max keeps a step at or below 0.59, so a curve takes at least two
  // samples.
  release_step_ = 0.59f / Max(1.0f, s.bandgate_release * 0.001f * fs);
  // Truncated to whole samples: 50 ms at 48 kHz holds for 2400.
  hold_samples_ = static_cast<uint32_t>(s.bandgate_hold * 0.001f * fs);
}

void BandGate::Process(const Channels& x, const std::array<Channels, 3>& bands, uint32_t channels,
                       uint32_t n, std::array<float, 3>& lowest,
                       std::array<bool, 3>& gated) noexcept {
  lowest = {1.0f, 1.0f, 1.0f};
  for (uint32_t i = 0; i < n; ++i) {
    std::array<float, 3> peak{};
    for (uint32_t c = 0; c < channels; ++c) {
      float v = x[c][i];
      peak[0] = Max(peak[0], std::fabs(low_lp_s_[c].Run(low_lp_, v)));
      // The mid detector runs a high-pass then a low-pass in series, per channel.
      peak[1] = Max(peak[1], std::fabs(mid_lp_s_[c].Run(mid_lp_, mid_hp_s_[c].Run(mid_hp_, v))));
      peak[2] = Max(peak[2], std::fabs(high_hp_s_[c].Run(high_hp_, v)));
    }
    for (int b = 0; b < 3; ++b) {
      float level = level_[b].Run(peak[b]);
      // A band opens above open_above_, and an open band stays open while above close_below_;
      // either case re-arms the hold.
      if (level > open_above_[b] || (open_[b] && level > close_below_[b])) {
        open_[b] = true;
        hold_[b] = hold_samples_;
      } else if (hold_[b] > 0) {
        --hold_[b];
      } else {
        open_[b] = false;
      }
      // Detection runs even when off, so open_ is current when the gate is switched on.
      float target = (!on_ || open_[b]) ? 1.0f : floor_[b];
      // A new curve starts only when the target changes, and it starts from the present gain, so a
      // reversal mid-curve goes on without a jump.
      if (target != to_[b]) {
        from_[b] = gain_[b];
        to_[b] = target;
        t_[b] = 0.0f;
        step_[b] = target > gain_[b] ? attack_step_ : release_step_;
      }
      if (t_[b] < 1.0f) {
        float t = t_[b] = Min(1.0f, t_[b] + step_[b]);
        // Smoothstep 3t² − 2t³: flat at both ends, 0.5 at t = 0.5.
        gain_[b] = from_[b] + (to_[b] - from_[b]) * (t * t * (3.0f - 2.0f * t));
      }
      float g = gain_[b];
      // The gain acts on the split bands; x, the detectors' input, is left as it was.
      for (uint32_t c = 0; c < channels; ++c) bands[b][c][i] *= g;
      lowest[b] = Min(lowest[b], g);
    }
  }
  // Reports each band's state at the end of the block; nothing counts as gated while off.
  for (int b = 0; b < 3; ++b) gated[b] = on_ && !open_[b];
  Heal(channels);
}

// A reset also ends any curve at unity gain; open_ and hold_ keep their values.
void BandGate::Heal(uint32_t channels) noexcept {
  float sum = 0.0f;
  for (uint32_t c = 0; c < channels; ++c)
    sum += low_lp_s_[c].Sum() + mid_hp_s_[c].Sum() + mid_lp_s_[c].Sum() + high_hp_s_[c].Sum();
  for (int b = 0; b < 3; ++b) sum += level_[b].level() + gain_[b] + from_[b];
  if (AllFinite(sum)) return;
  ResetAll(low_lp_s_);
  ResetAll(mid_hp_s_);
  ResetAll(mid_lp_s_);
  ResetAll(high_hp_s_);
  for (int b = 0; b < 3; ++b) {
    level_[b].Reset();
    gain_[b] = from_[b] = to_[b] = 1.0f;
    t_[b] = 1.0f;
  }
}

void BandCompressor::Configure(const Settings& s, float fs) noexcept {
  on_ = s.bandprocess_on;
  for (int b = 0; b < 3; ++b) {
    threshold_[b] = s.bandprocess_threshold[b];
    threshold_gain_[b] = DbToGain(s.bandprocess_threshold[b]);
    // E.g. ratio 4 gives slope 0.75; a ratio of 1 or less gives 0, so nothing is compressed.
    slope_[b] = 1.0f - 1.0f / Max(1.0f, s.bandprocess_ratio[b]);
    makeup_[b] = s.bandprocess_makeup[b];
  }
  attack_ = SmoothingCoefficient(s.bandprocess_attack, fs);
  release_ = SmoothingCoefficient(s.bandprocess_release, fs);
  makeup_smooth_ = SmoothingCoefficient(5.0f, fs);
  const float low = s.crossover_low, high = UpperCrossover(s);
  // Low band: 12.5 ms. Mid: half a period at low / 2, e.g. 4 ms for 250 Hz, raised to 5 ms. High:
  // at least 5 ms.
  level_[0].Configure(HalfPeriod(kLowestLowHz), fs);
  // at least 5 ms: enough crests of a high tone, however it is sampled
  level_[1].Configure(Max(0.005f, HalfPeriod(low / 2)), fs);
  level_[2].Configure(Max(0.005f, HalfPeriod(high / 2)), fs);
}

// Each band's state is copied into locals, run over the block and written back. lowest_db is 0
// when nothing was reduced.
void BandCompressor::Process(const std::array<Channels, 3>& bands, uint32_t channels, uint32_t n,
                             std::array<float, 3>& lowest_db) noexcept {
  for (int b = 0; b < 3; ++b) {
    float reduction = reduction_[b], makeup = makeup_now_[b], low = 0.0f;
    float db = db_now_[b], gain = gain_now_[b];
    // When off there is no reduction target and the make-up glides to 0 dB, so the gain returns to
    // unity smoothly.
    const float makeup_target = on_ ? makeup_[b] : 0.0f;
    for (uint32_t i = 0; i < n; ++i) {
      float level = level_[b].Run(LinkedPeak(bands[b], channels, i));
      float target = 0.0f;
      // E.g. threshold -20 dB, level -8 dB, ratio 4: (-20 + 8) × 0.75 = -9 dB.
      if (on_ && level > threshold_gain_[b]) target = (threshold_[b] - GainToDb(level)) * slope_[b];
      // A target below the present reduction asks for more reduction, so it uses the attack
      // coefficient.
      reduction = target + (reduction - target) * (target < reduction ? attack_ : release_);
      makeup = makeup_target + (makeup - makeup_target) * makeup_smooth_;
      // settled values are exact, so a steady gain costs no exp2
      if (std::fabs(reduction - target) < 1e-6f) reduction = target;
      if (std::fabs(makeup - makeup_target) < 1e-6f) makeup = makeup_target;
      // DbToGain runs only when the total dB has changed.
      if (reduction + makeup != db) {
        db = reduction + makeup;
        gain = DbToGain(db);
      }
      for (uint32_t c = 0; c < channels; ++c) bands[b][c][i] *= gain;
      low = Min(low, reduction);
    }
    reduction_[b] = reduction;
    makeup_now_[b] = makeup;
    db_now_[b] = db;
    gain_now_[b] = gain;
    lowest_db[b] = low;
  }
  Heal();
}

void BandCompressor::Heal() noexcept {
  float sum = 0.0f;
  for (int b = 0; b < 3; ++b)
    sum += level_[b].level() + reduction_[b] + makeup_now_[b] + db_now_[b] + gain_now_[b];
  if (AllFinite(sum)) return;
  for (int b = 0; b < 3; ++b) {
    level_[b].Reset();
    reduction_[b] = makeup_now_[b] = db_now_[b] = 0.0f;
    gain_now_[b] = 1.0f;
  }
}

namespace {

// Least-squares fractional-delay interpolator: `taps` coefficients that delay
// by `delay` samples, best over 0..`band` (radians per sample). Solves the
// normal equations (Toeplitz, well conditioned) by elimination.
std::vector<double> DesignFractionalDelay(uint32_t taps, double delay, double band) {
  // integral(d) is the integral of cos(ω·d) over 0..band, which is sin(band·d)/d, with the limit
  // band at d = 0.
  auto integral = [band](double d) { return std::fabs(d) < 1e-12 ? band : std::sin(band * d) / d; };
  // An augmented matrix: the normal equations plus a right-hand column for the target delay.
  std::vector<std::vector<double>> m(taps, std::vector<double>(taps + 1));
  for (uint32_t r = 0; r < taps; ++r) {
    for (uint32_t c = 0; c < taps; ++c) m[r][c] = integral(double(r) - double(c));
    m[r][taps] = integral(double(r) - delay);
  }
  // Gauss–Jordan elimination with partial pivoting: each pivot clears its column in every other
  // row, leaving a diagonal system. It allocates, so it is called only from Init.
  for (uint32_t i = 0; i < taps; ++i) {
    uint32_t pivot = i;
    for (uint32_t r = i + 1; r < taps; ++r)
      if (std::fabs(m[r][i]) > std::fabs(m[pivot][i])) pivot = r;
    std::swap(m[i], m[pivot]);
    for (uint32_t r = 0; r < taps; ++r) {
      if (r == i) continue;
      double f = m[r][i] / m[i][i];
      for (uint32_t c = i; c <= taps; ++c) m[r][c] -= f * m[i][c];
    }
  }
  std::vector<double> h(taps);
  for (uint32_t k = 0; k < taps; ++k) h[k] = m[k][taps] / m[k][k];
  return h;
}

using Vec4 = float __attribute__((vector_size(16)));
inline Vec4 Load4(const float* p) noexcept {
  Vec4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline float Sum4(Vec4 v) noexcept { return (v[0] + v[1]) + (v[2] + v[3]); }

}  // namespace

// Allocates every buffer from the channel count and the rate, so it runs on the control thread
// before Process.
void Limiter::Init(uint32_t channels, float fs) {
  channels_ = channels;
  // At least 2·kTaps = 48 samples, otherwise 1.5 ms. At 48 kHz that is 72 samples, with average_
  // 60 and min_window_ 62; the detector's 12-sample lag plus the 60-sample average equals the
  // 72-sample delay.
  lookahead_ = std::max<uint32_t>(2 * kTaps, static_cast<uint32_t>(std::lround(0.0015 * fs)));
  average_ = lookahead_ - kDetectorLag;
  min_window_ = average_ + 2;
  delay_.assign(static_cast<size_t>(channels) * lookahead_, 0.0f);
  // Each sample is written twice, kTaps apart, so the newest kTaps samples are contiguous at any
  // position.
  history_.assign(static_cast<size_t>(channels) * 2 * kTaps, 0.0f);
  min_value_.assign(min_window_ + 1, 1.0f);
  min_index_.assign(min_window_ + 1, 0);
  // Starting the average full of unity makes the first gain exactly 1.
  held_.assign(average_, 1.0f);
  held_sum_ = static_cast<float>(average_);
  // Interpolated points at 1/4, 1/2 and 3/4 between the samples kTaps/2 and
  // kTaps/2 - 1 back: within 0.6 % up to 20.5 kHz, 3 % up to 21.5 kHz at 48 kHz.
  const double band = 2 * std::numbers::pi * std::min(21500.0, 0.448 * fs) / fs;
  for (uint32_t p = 0; p < 3; ++p) {
    // Delays of 11.25, 11.5 and 11.75 samples: three points between the samples 11 and 12 back.
    std::vector<double> h = DesignFractionalDelay(kTaps, kTaps / 2 - 1 + (p + 1) / 4.0, band);
    // stored oldest sample first, as the history is laid out
    for (uint32_t k = 0; k < kTaps; ++k) phase_[p][kTaps - 1 - k] = static_cast<float>(h[k]);
  }
  fresh_ = true;
}

void Limiter::Configure(const Settings& s, float fs) noexcept {
  float ceiling = DbToGain(s.limiter_ceiling);
  if (fresh_) {
    clamp_ceiling_ = ceiling;
    clamp_on_ = s.limiter_on;
    fresh_ = false;
  } else if (ceiling != ceiling_ || s.limiter_on != on_) {
    // samples limited under the old setting are still in the delay line
    clamp_ceiling_ = Max(clamp_ceiling_, ceiling);
    clamp_on_ = clamp_on_ && s.limiter_on;
    // The clamp keeps the looser of the old and new settings until the delay line has emptied.
    // E.g. moving the ceiling from -1 to -3 dB keeps clamping at -1 dB for lookahead_ samples;
    // another change meanwhile restarts the count.
    clamp_switch_in_ = lookahead_;
  }
  on_ = s.limiter_on;
  ceiling_ = ceiling;
  release_ = SmoothingCoefficient(s.limiter_release, fs);
}

// Writes sample i of each channel into its history, then returns the largest magnitude among the
// sample 11 back and the three points after it, over all channels. It advances history_pos_, so it
// must be called exactly once per sample.
float Limiter::TruePeak(uint32_t channels, const Channels& x, uint32_t i) noexcept {
  float peak = 0.0f;
  for (uint32_t c = 0; c < channels; ++c) {
    float* h = &history_[static_cast<size_t>(c) * 2 * kTaps];
    h[history_pos_] = h[history_pos_ + kTaps] = x[c][i];
    const float* w = h + history_pos_ + 1;  // the newest kTaps samples, oldest first
    Vec4 a{}, b{}, d{};
    for (uint32_t k = 0; k < kTaps; k += 4) {
      Vec4 v = Load4(w + k);
      a += v * Load4(&phase_[0][k]);
      b += v * Load4(&phase_[1][k]);
      d += v * Load4(&phase_[2][k]);
    }
    float m = Max(std::fabs(w[kTaps / 2]), std::fabs(Sum4(a)));
    m = Max(m, Max(std::fabs(Sum4(b)), std::fabs(Sum4(d))));
    peak = Max(peak, m);
  }
  history_pos_ = history_pos_ + 1 == kTaps ? 0 : history_pos_ + 1;
  return peak;
}

float Limiter::Process(const Channels& x, uint32_t channels, uint32_t n) noexcept {
  // The sliding minimum is kept in a ring whose values rise from head to back, so the head holds
  // the least.
  const uint32_t cap = min_window_ + 1;
  const float aim = ceiling_ * kMargin, inverse_average = 1.0f / static_cast<float>(average_);
  float lowest = 1.0f;
  held_sum_ = 0.0f;  // summed afresh each chunk, so rounding never accumulates
  for (float v : held_) held_sum_ += v;
  for (uint32_t i = 0; i < n; ++i, ++sample_index_) {
    float peak = TruePeak(channels, x, i);
    // E.g. with a ceiling of 1.0 and a true peak of 1.2, the aim is 0.995 and the required gain
    // 0.829; a peak at or under the aim requires 1.
    float required = (on_ && peak > aim) ? aim / peak : 1.0f;
    // sliding minimum: drop larger values from the back, expired ones from the front
    while (min_size_ > 0 && min_value_[(min_head_ + min_size_ - 1) % cap] >= required) --min_size_;
    uint32_t slot = (min_head_ + min_size_) % cap;
    min_value_[slot] = required;
    min_index_[slot] = sample_index_;
    ++min_size_;
    // An entry expires once min_window_ newer samples exist, so at 48 kHz the head is the minimum
    // of the last 62.
    while (min_index_[min_head_] + min_window_ <= sample_index_) {
      min_head_ = (min_head_ + 1) % cap;
      --min_size_;
    }
    float held = min_value_[min_head_];
    // The released gain falls at once to the held value and rises toward it through release_.
    released_ = held < released_ ? held : held + (released_ - held) * release_;
    held_sum_ += released_ - held_[held_pos_];
    held_[held_pos_] = released_;
    held_pos_ = held_pos_ + 1 == average_ ? 0 : held_pos_ + 1;
    gain_ = Min(1.0f, held_sum_ * inverse_average);

    // The countdown runs per sample, so the new setting reaches the clamp just as the old samples
    // leave.
    if (clamp_switch_in_ > 0 && --clamp_switch_in_ == 0) {
      clamp_ceiling_ = ceiling_;
      clamp_on_ = on_;
    }
    const float bound = clamp_on_ ? clamp_ceiling_ : FLT_MAX;
    for (uint32_t c = 0; c < channels; ++c) {
      float* line = &delay_[static_cast<size_t>(c) * lookahead_];
      float delayed = line[delay_pos_];
      line[delay_pos_] = x[c][i];
      float y = delayed * gain_;
      // A non-finite product becomes 0.
      x[c][i] = std::isfinite(y) ? Max(-bound, Min(bound, y)) : 0.0f;
    }
    delay_pos_ = delay_pos_ + 1 == lookahead_ ? 0 : delay_pos_ + 1;
    lowest = Min(lowest, gain_);
  }
  Heal(channels);
  return lowest;
}

// The check covers the delay lines and histories as well. A reset empties the sliding minimum and
// returns to unity gain, with the average full of 1.
void Limiter::Heal(uint32_t channels) noexcept {
  float sum = gain_ + released_ + held_sum_;
  for (size_t k = 0; k < static_cast<size_t>(channels) * lookahead_; ++k) sum += delay_[k];
  for (size_t k = 0; k < static_cast<size_t>(channels) * 2 * kTaps; ++k) sum += history_[k];
  if (AllFinite(sum)) return;
  std::fill(delay_.begin(), delay_.end(), 0.0f);
  std::fill(history_.begin(), history_.end(), 0.0f);
  std::fill(held_.begin(), held_.end(), 1.0f);
  held_sum_ = static_cast<float>(average_);
  min_size_ = 0;
  released_ = gain_ = 1.0f;
}

void DryPath::Init(uint32_t channels, uint32_t latency, float sample_rate) {
  fs_ = sample_rate;
  length_ = std::max<uint32_t>(1, latency);
  buffer_.assign(static_cast<size_t>(channels) * length_, 0.0f);
}

void DryPath::Configure(const DeEsser& deesser, const BandSplit& split) noexcept {
  base_hz_ = {deesser.split_hz(), split.low(), split.high()};
  // Forces SetMorph to redesign now, even if the amount is unchanged.
  since_design_ = kRedesignEvery;
  SetMorph(morph_);
}

DryPath::Lattice DryPath::Design(double hz) const noexcept {
  // DesignBiquad's all-pass (Butterworth Q) as a normalized lattice
  double w0 = 2 * std::numbers::pi * std::fmin(hz, fs_ * 0.5 * kEndOfNyquist) / fs_;
  double alpha = std::sin(w0) / std::numbers::sqrt2;
  double a1 = -2 * std::cos(w0) / (1 + alpha), a2 = (1 - alpha) / (1 + alpha);
  Lattice l;
  // Converts the all-pass denominator to a lattice: k2 = a2, k1 = a1 / (1 + a2), and each cosine
  // is √(1 − k²). E.g. at fs/4, cos w0 = 0, so k1 = 0 and k2 = 0.1716.
  l.k2 = a2;
  l.k1 = a1 / (1 + a2);
  l.c1 = std::sqrt(1 - l.k1 * l.k1);
  l.c2 = std::sqrt(1 - l.k2 * l.k2);
  return l;
}

void DryPath::SetMorph(float amount) noexcept {
  // The ends 0 and 1 are designed at once, so the settled states are exact.
  bool end = amount == 0.0f || amount == 1.0f;
  if (amount == morph_ && since_design_ < kRedesignEvery) return;
  // For amounts in between, only every kRedesignEvery-th call redesigns; skipped calls leave
  // morph_ unchanged.
  if (!end && ++since_design_ < kRedesignEvery) return;
  since_design_ = 0;
  morph_ = amount;
  double t = amount;
  double s = t * t * (3 - 2 * t);
  const double end_hz = fs_ * 0.5 * kEndOfNyquist;
  for (uint32_t k = 0; k < kSections; ++k)
    now_[k] = Design(base_hz_[k] * std::pow(end_hz / base_hz_[k], s));
}

void DryPath::Delay(const Channels& in, const Channels& plain, uint32_t channels,
                    uint32_t n) noexcept {
  uint32_t pos = pos_;
  for (uint32_t c = 0; c < channels; ++c) {
    float* line = &buffer_[static_cast<size_t>(c) * length_];
    // Every channel walks from the same start, so one final position serves all channels; with no
    // channels, pos_ stays as it was.
    pos = pos_;
    for (uint32_t i = 0; i < n; ++i) {
      // Reading before writing makes the output the input from length_ samples earlier.
      plain[c][i] = line[pos];
      line[pos] = in[c][i];
      pos = pos + 1 == length_ ? 0 : pos + 1;
    }
  }
  pos_ = pos;
}

void DryPath::Heal(uint32_t channels) noexcept {
  double sum = 0.0;
  for (uint32_t s = 0; s < kSections; ++s)
    for (uint32_t c = 0; c < channels; ++c) sum += state_[s][c].s1 + state_[s][c].s2;
  // The sum is taken in double, like the state; a non-finite result clears every section of every
  // channel.
  if (std::isfinite(sum)) return;
  for (auto& section : state_) ResetAll(section);
}

}  // namespace haldrin::dsp
