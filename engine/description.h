// What the library says about itself: channel layout, sample rate and chunk
// sizes. Read once when the library is loaded; the environment variables
// HALDRIN_CHANNELS, HALDRIN_SAMPLE_RATE, HALDRIN_CHUNKS (comma-separated) and
// HALDRIN_DEFAULT_CHUNK override the defaults; a bad value is refused with a
// log line and the default kept.
// Thread contract: any thread; immutable after load.
#pragma once

#include <cstdint>
#include <vector>

namespace haldrin {

inline constexpr uint32_t kMaxChannels = 8;
inline constexpr uint32_t kMaxChunkFrames = 4096;

struct Description {
  uint32_t channels = 2;
  uint32_t sample_rate = 48000;
  uint32_t default_chunk = 128;
  std::vector<uint32_t> chunks{64, 128, 256, 512, 0};  // 0-ended

  bool ChunkSupported(uint32_t frames) const;
};

const Description& GetDescription();

inline constexpr const char* kVersion = "2.0.0";
inline constexpr const char* kProductName = "HALDRIN";

}  // namespace haldrin
