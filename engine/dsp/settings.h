// The chain's settings as one plain value: the control side edits a copy and
// hands it to the real-time side whole (TripleBuffer), so the chain never sees
// half an edit. Levels in dB, times in ms, frequencies in Hz; a gate range is
// the attenuation in positive dB.
// Thread contract: plain value, copied between threads.
#pragma once

#include <array>

namespace haldrin::dsp {

using Bands = std::array<float, 3>;  // low, mid, high

struct Settings {
  // general
  bool mute = false;
  bool operate = true;
  float input_gain = 0.0f;
  float output_gain = 0.0f;
  // de-esser
  bool deesser_on = true;
  float deesser_frequency = 6000.0f;
  float deesser_threshold = -30.0f;
  float deesser_range = 10.0f;
  // crossovers shared by the band gate and the band processor
  float crossover_low = 250.0f;
  float crossover_high = 3000.0f;
  // three-band noise gate
  bool bandgate_on = true;
  Bands bandgate_threshold{-55.0f, -55.0f, -60.0f};
  Bands bandgate_range{20.0f, 20.0f, 20.0f};
  float bandgate_attack = 2.0f;
  float bandgate_hold = 50.0f;
  float bandgate_release = 150.0f;
  // three-band compressor
  bool bandprocess_on = true;
  Bands bandprocess_threshold{-24.0f, -22.0f, -26.0f};
  Bands bandprocess_ratio{2.5f, 3.0f, 2.5f};
  Bands bandprocess_makeup{2.0f, 3.0f, 2.0f};
  float bandprocess_attack = 5.0f;
  float bandprocess_release = 120.0f;
  // look-ahead limiter
  bool limiter_on = true;
  float limiter_ceiling = -1.0f;
  float limiter_release = 60.0f;
  // automatic mixing on the bus ("Dominate-it")
  bool dominate_on = false;
  float dominate_depth = 12.0f;
  float dominate_threshold = -45.0f;

  bool operator==(const Settings&) const = default;
};

}  // namespace haldrin::dsp
