// The virtual driver's input signals: silence, a sine, noise, a voice-like
// test signal, or a WAV file played in a loop.
// Thread contract: made on a control thread (Make reads the WAV file);
// Render runs on the clock thread (real-time: no allocation, no I/O).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace trel::virtual_driver {

class Source {
 public:
  virtual ~Source() = default;
  virtual void Render(float* out, size_t frames) noexcept = 0;
};

// From a setting: "silence", "sine" or "sine:<Hz>", "noise", "voice", or
// "wav:<path>". The channel index varies the voice's pitch; unknown texts
// and unreadable files give silence and an explanation in *problem.
std::unique_ptr<Source> MakeSource(std::string_view setting, int channel, double rate,
                                   std::string* problem);

}  // namespace trel::virtual_driver
