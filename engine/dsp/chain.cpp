// Real-time: the chain's processing (see chain.h). Init allocates and runs on
// a control thread; everything reached from Process is noexcept and free of
// allocation, locks and system calls.
#include "dsp/chain.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace haldrin::dsp {
namespace {

constexpr float kRampMs = 10.0f;        // mute and bypass ramps
constexpr float kMorphMs = 100.0f;      // the dry copy's all-passes gliding away
constexpr float kVuMs = 300.0f / 4.6f;  // VU: 99 % of a step within 300 ms
constexpr float kBusLevelMs = 100.0f;   // speech level for the bus
constexpr float kBusGainMs = 50.0f;     // bus attenuation glide
constexpr float kDominateMarginDb = 3.0f;

inline float MoveTowards(float value, float target, float step) noexcept {
  if (value < target) return Min(target, value + step);
  return Max(target, value - step);
}

inline float ToDb(float gain) noexcept { return Max(kMeterFloor, GainToDb(gain)); }

// Filters decaying towards silence would otherwise produce denormals, which
// cost a hundred times more per operation. The caller's mode is restored.
class FlushDenormals {
 public:
#if defined(__SSE__)
  FlushDenormals() noexcept : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040); }  // FTZ | DAZ
  ~FlushDenormals() { _mm_setcsr(saved_); }

 private:
  unsigned saved_;
#endif
};

}  // namespace

void Chain::Init(uint32_t channels, uint32_t sample_rate, uint32_t max_frames,
                 const Settings& settings) {
  channels_ = channels;
  fs_ = static_cast<float>(sample_rate);
  max_frames_ = max_frames;
  size_t block = static_cast<size_t>(channels) * max_frames;
  storage_.assign(block * 5, 0.0f);
  float* base = storage_.data();
  for (uint32_t c = 0; c < channels; ++c) {
    size_t offset = static_cast<size_t>(c) * max_frames;
    work_[c] = base + offset;
    dry_ch_[c] = base + block + offset;
    for (int b = 0; b < 3; ++b) bands_[b][c] = base + block * (2 + b) + offset;
  }
  limiter_.Init(channels, fs_);
  dry_.Init(channels, limiter_.Latency(), fs_);
  gain_smooth_ = SmoothingCoefficient(5.0f, fs_);
  bus_smooth_ = SmoothingCoefficient(kBusGainMs, fs_);
  ramp_step_ = 1.0f / (kRampMs * 0.001f * fs_);
  morph_step_ = 1.0f / (kMorphMs * 0.001f * fs_);
  vu_coef_ = SmoothingCoefficient(kVuMs, fs_);
  current_ = settings;
  Configure(settings);
  SnapToSettings();
  for (auto* h : {&deesser_hold_, &limiter_hold_}) h->Reset(0.0f);
  for (int b = 0; b < 3; ++b) {
    gate_hold_[b].Reset(0.0f);
    process_hold_[b].Reset(0.0f);
  }
}

void Chain::SnapToSettings() noexcept {
  in_gain_ = DbToGain(current_.input_gain);
  out_gain_ = DbToGain(current_.output_gain);
  wet_ = current_.operate ? 1.0f : 0.0f;
  morph_ = plain_ = current_.operate ? 0.0f : 1.0f;
  dry_.SetMorph(morph_);
  mute_ = current_.mute ? 0.0f : 1.0f;
}

void Chain::SetSettings(const Settings& settings) {
  settings_in_.Back() = settings;
  settings_in_.Publish();
}

bool Chain::ReadMeters(MeterSnapshot& meters) {
  bool fresh = meters_out_.Update();
  meters = meters_out_.Front();
  return fresh;
}

void Chain::Configure(const Settings& s) noexcept {
  deesser_.Configure(s, fs_);
  split_.Configure(s, fs_);
  gate_.Configure(s, fs_);
  compressor_.Configure(s, fs_);
  limiter_.Configure(s, fs_);
  dry_.Configure(deesser_, split_);
}

void Chain::MeterLevel(const Channels& x, uint32_t n, LevelMeter& m, HoldBallistics& hold,
                       float& mean_square) noexcept {
  float peak = 0.0f, ms = mean_square;
  for (uint32_t i = 0; i < n; ++i) {
    float square = 0.0f;
    for (uint32_t c = 0; c < channels_; ++c) {
      float v = x[c][i];
      peak = Max(peak, std::fabs(v));
      square = Max(square, v * v);
    }
    ms = square + (ms - square) * vu_coef_;
  }
  mean_square = ms;
  m.pk = ToDb(peak);
  m.vu = Max(kMeterFloor, 3.0103f * std::log2(ms > 1e-20f ? ms : 1e-20f));
  m.hold = hold.Update(m.pk, static_cast<float>(n) / fs_, 1.0f);
}

float Chain::BusGainTarget(float level_db) noexcept {
  bool joined = current_.dominate_on && bus_ != nullptr && bus_slot_ >= 0;
  meters_.dominate_bus = false;
  if (!joined) {
    dominating_ = false;
    if (bus_ != nullptr && bus_slot_ >= 0) bus_->Publish(bus_slot_, false, level_db, false);
    meters_.dominate = false;
    return 1.0f;
  }
  Bus::View view = bus_->Look(bus_slot_);
  bool speaking = level_db > current_.dominate_threshold;
  if (!speaking) {
    dominating_ = false;
  } else if (dominating_) {
    dominating_ = level_db + kDominateMarginDb >= view.loudest_other;
  } else {
    dominating_ = !view.other_dominating || level_db > view.loudest_other + kDominateMarginDb;
  }
  bus_->Publish(bus_slot_, true, level_db, dominating_);
  meters_.dominate_bus = view.others_joined > 0;
  meters_.dominate = dominating_ && view.others_joined > 0;
  bool attenuate = !dominating_ && view.other_dominating;
  return attenuate ? DbToGain(-current_.dominate_depth) : 1.0f;
}

void Chain::Process(const float* const* in, float* const* out, uint32_t n) noexcept {
  FlushDenormals flush;
  if (n > max_frames_) n = max_frames_;
  if (settings_in_.Update()) {
    current_ = settings_in_.Front();
    Configure(current_);
    if (meters_.chunks == 0) SnapToSettings();
  }
  const float chunk_seconds = static_cast<float>(n) / fs_;

  // A bad sample becomes silence before anything sees it: meters, the dry
  // copy and every stage only ever get finite, bounded samples.
  uint32_t bad = 0;
  for (uint32_t c = 0; c < channels_; ++c) {
    const float* x = in[c];
    float* clean = work_[c];
    for (uint32_t i = 0; i < n; ++i) {
      bool good = std::fabs(x[i]) <= kInputLimit;  // false for NaN too
      clean[i] = good ? x[i] : 0.0f;
      bad += good ? 0u : 1u;
    }
  }
  if (bad != 0) bad_input_samples_.fetch_add(bad, std::memory_order_relaxed);

  // input meter on the unprocessed signal, then the dry copies for bypass
  MeterLevel(work_, n, meters_.in, in_hold_, in_ms_);
  dry_.Delay(work_, dry_ch_, channels_, n);

  // input gain, and the speech level the bus compares
  float in_target = DbToGain(current_.input_gain), square_sum = 0.0f;
  for (uint32_t i = 0; i < n; ++i) {
    in_gain_ = in_target + (in_gain_ - in_target) * gain_smooth_;
    for (uint32_t c = 0; c < channels_; ++c) {
      float v = work_[c][i] * in_gain_;
      work_[c][i] = v;
      square_sum += v * v;
    }
  }
  float chunk_ms = square_sum / static_cast<float>(std::max<uint32_t>(1, n * channels_));
  float k = std::exp(-chunk_seconds / (kBusLevelMs * 0.001f));
  bus_ms_ = chunk_ms + (bus_ms_ - chunk_ms) * k;

  float deess = deesser_.Process(work_, channels_, n);
  split_.Process(work_, bands_, channels_, n);
  std::array<float, 3> gate_low{}, process_db{};
  gate_.Process(work_, bands_, channels_, n, gate_low, meters_.gated);
  compressor_.Process(bands_, channels_, n, process_db);

  // bands back together, bus attenuation and output gain
  float bus_target =
      BusGainTarget(Max(kMeterFloor, 3.0103f * std::log2(bus_ms_ > 1e-20f ? bus_ms_ : 1e-20f)));
  float out_target = DbToGain(current_.output_gain);
  for (uint32_t i = 0; i < n; ++i) {
    bus_gain_ = bus_target + (bus_gain_ - bus_target) * bus_smooth_;
    out_gain_ = out_target + (out_gain_ - out_target) * gain_smooth_;
    float g = bus_gain_ * out_gain_;
    for (uint32_t c = 0; c < channels_; ++c)
      work_[c][i] = (bands_[0][c][i] + bands_[1][c][i] + bands_[2][c][i]) * g;
  }
  float limit = limiter_.Process(work_, channels_, n);

  Finish(out, n);

  // meters
  meters_.deesser = {ToDb(deess), deesser_hold_.Update(ToDb(deess), chunk_seconds, -1.0f)};
  meters_.limiter = {ToDb(limit), limiter_hold_.Update(ToDb(limit), chunk_seconds, -1.0f)};
  for (int b = 0; b < 3; ++b) {
    float g = ToDb(gate_low[b]);
    meters_.bandgate[b] = {g, gate_hold_[b].Update(g, chunk_seconds, -1.0f)};
    float p = Max(kMeterFloor, process_db[b]);
    meters_.bandprocess[b] = {p, process_hold_[b].Update(p, chunk_seconds, -1.0f)};
    if (!current_.bandgate_on) meters_.gated[b] = false;
  }
  meters_.deesser_on = current_.operate && current_.deesser_on;
  meters_.bandgate_on = current_.operate && current_.bandgate_on;
  meters_.bandprocess_on = current_.operate && current_.bandprocess_on;
  Channels output{};
  for (uint32_t c = 0; c < channels_; ++c) output[c] = out[c];
  MeterLevel(output, n, meters_.out, out_hold_, out_ms_);
  ++meters_.chunks;
  meters_out_.Back() = meters_;
  meters_out_.Publish();
}

// Bypass crossfades to the dry copy that passed the processed path's
// all-passes (so no frequency cancels), glides those all-passes up to just
// under half the sample rate (no phase left to cancel anything audible) and
// crossfades to the plain delayed input, which it then copies bit for bit. Operate runs the same
// way back. Mute ramps to silence and then writes exact zeros.
void Chain::Finish(float* const* out, uint32_t n) noexcept {
  const bool operate = current_.operate;
  const float mute_target = current_.mute ? 0.0f : 1.0f;
  const bool settled = operate ? (wet_ == 1.0f && morph_ == 0.0f && plain_ == 0.0f)
                               : (wet_ == 0.0f && morph_ == 1.0f && plain_ == 1.0f);
  if (settled && mute_ == mute_target) {
    // the matched copy keeps running, so a switch starts from its true state
    for (uint32_t c = 0; c < channels_; ++c)
      for (uint32_t i = 0; i < n; ++i) dry_.Match(c, dry_ch_[c][i]);
    const Channels& source = operate ? work_ : dry_ch_;
    for (uint32_t c = 0; c < channels_; ++c) {
      if (mute_ == 0.0f) {
        std::memset(out[c], 0, n * sizeof(float));
      } else {
        std::memmove(out[c], source[c], n * sizeof(float));
      }
    }
  } else {
    for (uint32_t i = 0; i < n; ++i) {
      if (operate) {
        if (plain_ > 0.0f) {
          plain_ = Max(0.0f, plain_ - ramp_step_);
        } else if (morph_ > 0.0f) {
          morph_ = Max(0.0f, morph_ - morph_step_);
        } else {
          wet_ = Min(1.0f, wet_ + ramp_step_);
        }
      } else if (wet_ > 0.0f) {
        wet_ = Max(0.0f, wet_ - ramp_step_);
      } else if (morph_ < 1.0f) {
        morph_ = Min(1.0f, morph_ + morph_step_);
      } else {
        plain_ = Min(1.0f, plain_ + ramp_step_);
      }
      dry_.SetMorph(morph_);
      mute_ = MoveTowards(mute_, mute_target, ramp_step_);
      for (uint32_t c = 0; c < channels_; ++c) {
        float plain = dry_ch_[c][i];
        float matched = dry_.Match(c, plain);
        float dry = plain_ == 1.0f ? plain : plain_ * plain + (1.0f - plain_) * matched;
        float v = wet_ == 1.0f   ? work_[c][i]
                  : wet_ == 0.0f ? dry
                                 : wet_ * work_[c][i] + (1.0f - wet_) * dry;
        out[c][i] = v * mute_;
      }
    }
  }
  dry_.Heal(channels_);
}

}  // namespace haldrin::dsp
