// Meter values the chain publishes once per chunk, and the ballistics that
// make them readable: a level meter shows the chunk's peak, a hold that keeps
// the highest peak for two seconds and then falls, and a VU level (RMS over
// about 300 ms); an attenuation meter shows the chunk's deepest gain
// reduction and its hold the same way. Values are dB, floored at kMeterFloor.
// Real-time: noexcept, no allocation.
#pragma once

#include <array>
#include <cstdint>

namespace haldrin::dsp {

inline constexpr float kMeterFloor = -100.0f;
inline constexpr float kHoldSeconds = 2.0f;
inline constexpr float kHoldFallDbPerSecond = 20.0f;

struct LevelMeter {
  float pk = kMeterFloor, hold = kMeterFloor, vu = kMeterFloor;
};
struct GainMeter {
  float pk = 0.0f, hold = 0.0f;
};

struct MeterSnapshot {
  LevelMeter in, out;
  GainMeter deesser, limiter;
  std::array<GainMeter, 3> bandgate, bandprocess;
  std::array<bool, 3> gated{};
  bool deesser_on = false, bandgate_on = false, bandprocess_on = false;
  bool dominate = false, dominate_bus = false;
  uint64_t chunks = 0;
};

// Hold of a level (upwards) or of an attenuation (downwards, `sign` -1).
class HoldBallistics {
 public:
  float Update(float value, float seconds, float sign) noexcept {
    if (sign * value >= sign * hold_) {
      hold_ = value;
      timer_ = kHoldSeconds;
    } else {
      timer_ -= seconds;
      if (timer_ <= 0.0f) {
        hold_ -= sign * kHoldFallDbPerSecond * seconds;
        if (sign * hold_ < sign * value) hold_ = value;
      }
    }
    return hold_;
  }
  void Reset(float value) noexcept {
    hold_ = value;
    timer_ = 0;
  }

 private:
  float hold_ = kMeterFloor;
  float timer_ = 0.0f;
};

}  // namespace haldrin::dsp
