// The virtual driver's settings: values of its own driver key,
// HKEY_LOCAL_MACHINE "software\asio\TREL Virtual", each with a default.
//
//   Inputs, Outputs             REG_DWORD  channel counts (8, 8; at most 64)
//   MinSize, MaxSize,           REG_DWORD  buffer sizes in frames
//   PreferredSize, Granularity             (32, 2048, 256, 32)
//   SampleRates                 REG_SZ     rates it accepts, "44100,48000,88200,96000"
//   SampleType                  REG_DWORD  sample type of every channel (19, float LE)
//   Freewheel                   REG_DWORD  1: cycles back to back, unpaced (0)
//   InputNames, OutputNames     REG_MULTI_SZ  channel names ("Virtual In 1", ...)
//   InputSources                REG_MULTI_SZ  per input: silence, sine[:Hz], noise,
//                                             voice (default), wav:<path>
//   OutputFile                  REG_SZ     a WAV file receiving every output ("": none)
//
// Control thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace trel::virtual_driver {

inline constexpr const char* kDriverName = "TREL Virtual";
inline constexpr const char* kClsid = "{5E1D7C3A-9B04-4F6E-A2C8-3D7B1E9F0A42}";
inline constexpr const char* kSettingsKey = "software\\asio\\TREL Virtual";

struct Settings {
  int32_t inputs = 8;
  int32_t outputs = 8;
  int32_t min_size = 32;
  int32_t max_size = 2048;
  int32_t preferred_size = 256;
  int32_t granularity = 32;
  std::vector<double> rates = {44100, 48000, 88200, 96000};
  int32_t sample_type = 19;
  bool freewheel = false;
  std::vector<std::string> input_names;
  std::vector<std::string> output_names;
  std::vector<std::string> input_sources;
  std::string output_file;
};

// The defaults overlaid with what the registry holds; every list filled to
// the channel counts.
Settings LoadSettings();

}  // namespace trel::virtual_driver
