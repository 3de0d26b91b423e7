// The instance's real-time chain: input check -> input meter -> de-esser ->
// three-band noise gate -> three-band compressor -> bus attenuation ->
// output gain -> look-ahead true-peak limiter -> mute/bypass -> output meter.
// A non-finite input sample, or one beyond kInputLimit, counts as silence
// (and is counted); every stage starts again from silence if its state ever
// stops being finite, so one bad sample never ruins the instance.
// Settings arrive whole through a triple buffer and meters leave the same
// way, so Process never waits on the control side.
// Thread contract: Init and the control calls (SetSettings, ReadMeters,
// AttachBus) on control threads, SetSettings/ReadMeters serialised by the
// caller; Process on one real-time thread at a time: noexcept, no
// allocation, no lock, no system call, no log.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "bus.h"
#include "dsp/meters.h"
#include "dsp/settings.h"
#include "dsp/stages.h"
#include "dsp/triple_buffer.h"

namespace haldrin::dsp {

// Beyond +120 dBFS a sample is no audio, only a fault (a broken driver,
// uninitialised memory): treated like NaN. Below it every level the chain
// reaches stays far from float overflow, squares and sums included.
inline constexpr float kInputLimit = 1e6f;

class Chain {
 public:
  void Init(uint32_t channels, uint32_t sample_rate, uint32_t max_frames, const Settings& settings);
  void AttachBus(Bus* bus, int slot) {
    bus_ = bus;
    bus_slot_ = slot;
  }

  void SetSettings(const Settings& settings);
  // The latest meters; false when none were published since the last call.
  bool ReadMeters(MeterSnapshot& meters);

  // Frames of delay between input and output.
  uint32_t Latency() const { return limiter_.Latency(); }
  // Input samples counted as silence since Init (not finite or beyond
  // kInputLimit); any thread.
  uint64_t BadInputSamples() const { return bad_input_samples_.load(std::memory_order_relaxed); }

  void Process(const float* const* in, float* const* out, uint32_t n) noexcept;

 private:
  void Configure(const Settings& s) noexcept;
  // Before the first chunk nothing has been heard: gains, bypass and mute
  // take their settings at once instead of ramping.
  void SnapToSettings() noexcept;
  void MeterLevel(const Channels& x, uint32_t n, LevelMeter& m, HoldBallistics& hold,
                  float& mean_square) noexcept;
  float BusGainTarget(float level_db) noexcept;
  void Finish(float* const* out, uint32_t n) noexcept;

  uint32_t channels_ = 2, max_frames_ = 0;
  float fs_ = 48000.0f;
  TripleBuffer<Settings> settings_in_;
  TripleBuffer<MeterSnapshot> meters_out_;
  Settings current_{};

  DeEsser deesser_;
  BandSplit split_;
  BandGate gate_;
  BandCompressor compressor_;
  Limiter limiter_;
  DryPath dry_;

  std::vector<float> storage_;  // work, dry and three bands, channels x max_frames each
  Channels work_{}, dry_ch_{};
  std::array<Channels, 3> bands_{};

  // smoothed gains and ramps
  float in_gain_ = 1, out_gain_ = 1, bus_gain_ = 1, wet_ = 1, mute_ = 1;
  float gain_smooth_ = 0, bus_smooth_ = 0, ramp_step_ = 0;
  // bypass switching: wet_ 1 processed, 0 the matched dry copy; morph_ 0
  // its all-passes as the processed path's, 1 out of the audio band;
  // plain_ 1 the plain copy
  float morph_ = 0, plain_ = 0, morph_step_ = 0;
  std::atomic<uint64_t> bad_input_samples_{0};

  // meters
  MeterSnapshot meters_{};
  HoldBallistics in_hold_, out_hold_, deesser_hold_, limiter_hold_;
  std::array<HoldBallistics, 3> gate_hold_, process_hold_;
  float in_ms_ = 0, out_ms_ = 0, vu_coef_ = 0;

  // bus
  Bus* bus_ = nullptr;
  int bus_slot_ = -1;
  float bus_ms_ = 0;
  bool dominating_ = false;
};

}  // namespace haldrin::dsp
