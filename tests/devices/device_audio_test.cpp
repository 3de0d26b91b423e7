// Audio end to end: the virtual device plays a sine on its first input
// through the real engine into a WAV sink, with the device loop running,
// and a live routing edit moves the tone to another output group while the
// other groups play on.
#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <numbers>

#include "device_rig.h"
#include "process/procloader/instance.h"
#include "process/procloader/parameters.h"

namespace trel::devices::testing {
namespace {

namespace fs = std::filesystem;
constexpr size_t kRate = 48000;
constexpr size_t kBlock = 256;

struct Wav {
  int channels = 0;
  std::vector<float> frames;  // interleaved
  size_t Count() const { return channels ? frames.size() / static_cast<size_t>(channels) : 0; }
  float At(size_t frame, int channel) const {
    return frames[frame * static_cast<size_t>(channels) + static_cast<size_t>(channel)];
  }
  double Rms(int channel, size_t begin, size_t end) const {
    double s = 0;
    for (size_t f = begin; f < end; ++f) s += At(f, channel) * At(f, channel);
    return std::sqrt(s / static_cast<double>(end - begin));
  }
  float Peak(int channel, size_t begin, size_t end) const {
    float p = 0;
    for (size_t f = begin; f < end; ++f) p = std::max(p, std::fabs(At(f, channel)));
    return p;
  }
};

Wav ReadWav(const std::string& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  Wav w;
  if (f == nullptr) return w;
  w.channels = info.channels;
  w.frames.resize(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
  sf_readf_float(f, w.frames.data(), info.frames);
  sf_close(f);
  return w;
}

// The level the engine gives the test's sine (0.25 at `hz` on the left,
// silence on the right) once settled: a separate instance with the same
// default settings, fed the same signal chunk by chunk.
double EngineLevel(double hz, const std::string& folder) {
  auto engine = Engine();
  auto params = engine->NewParameters();
  EXPECT_TRUE(params);
  (*params)->Set("STATE_FILENAME", "reference");
  auto instance = engine->CreateInstance2(**params, folder, 0, kBlock);
  EXPECT_TRUE(instance) << instance.error().Text();
  const size_t total = 3 * kRate;
  size_t made = 0;
  std::vector<float> left;
  auto reader = [&](std::span<std::byte> buffer) -> Result<size_t> {
    auto* out = reinterpret_cast<float*>(buffer.data());
    const size_t frames = std::min(buffer.size() / (2 * sizeof(float)), total - made);
    for (size_t n = 0; n < frames; ++n, ++made) {
      const double t = static_cast<double>(made) / static_cast<double>(kRate);
      out[2 * n] = static_cast<float>(0.25 * std::sin(2 * std::numbers::pi * hz * t));
      out[2 * n + 1] = 0;
    }
    return frames * 2 * sizeof(float);
  };
  auto writer = [&](std::span<const std::byte> buffer) -> Status {
    auto* in = reinterpret_cast<const float*>(buffer.data());
    for (size_t n = 0; n < buffer.size() / (2 * sizeof(float)); ++n) left.push_back(in[2 * n]);
    return Ok();
  };
  EXPECT_TRUE((*instance)->ProcessAudio(reader, writer));
  (*instance)->Close();
  double s = 0;
  for (size_t f = left.size() - kRate; f < left.size(); ++f) s += left[f] * left[f];
  return std::sqrt(s / static_cast<double>(kRate));
}

double Db(double a, double b) { return 20 * std::log10(a / b); }

size_t FramesIn(const std::string& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return ec || size < 44 ? 0 : (size - 44) / (8 * sizeof(float));
}

// Waits until the sink holds `frames` frames (the file grows as the driver
// writes it, 8 float channels a frame).
bool WaitForFrames(const std::string& path, size_t frames) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    if (FramesIn(path) > frames) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(DeviceAudio, ToneThroughTheEngineAndALiveRoutingEdit) {
  DeviceRig rig;
  const std::string sink = rig.ConfigDir() + "/sink.wav";
  auto settings = VirtualSettings();
  ASSERT_TRUE(settings.SetDword("Freewheel", 1));
  ASSERT_TRUE(settings.SetString("OutputFile", sink));
  ASSERT_TRUE(settings.SetStrings("InputSources", {"sine:440", "silence", "sine:1000", "silence",
                                                   "silence", "silence", "silence", "silence"}));
  rig.RunLoop(kVirtual);
  ASSERT_TRUE(WaitForFrames(sink, 2 * kRate));
  // Instance 0 (input group 0, the 440 Hz tone) moves from outputs 1/2 to
  // outputs 5/6; instance 1 (1000 Hz) keeps outputs 3/4.
  ASSERT_TRUE(rig.Manager().ReplaceOutputFromInst(0, 0, 2));
  ASSERT_TRUE(WaitForFrames(sink, FramesIn(sink) + 5 * kRate / 2));
  rig.StopLoop();  // closes the sink

  Wav wav = ReadWav(sink);
  ASSERT_EQ(wav.channels, 8);
  ASSERT_GT(wav.Count(), static_cast<size_t>(4 * kRate));
  const size_t blocks = wav.Count() / kBlock;
  // The edit: the first block in which output 1 is silent.
  size_t edit = 0;
  for (size_t b = kRate / kBlock; b < blocks && edit == 0; ++b) {
    if (wav.Peak(0, b * kBlock, (b + 1) * kBlock) == 0.0f) edit = b;
  }
  ASSERT_GT(edit, 0u) << "the tone never left output 1";
  ASSERT_LT(edit + 2 * kRate / kBlock, blocks) << "too little after the edit";

  TempDir reference;
  const double tone = EngineLevel(440, reference.Path());
  const double other = EngineLevel(1000, reference.Path());
  ASSERT_GT(tone, 0.01);
  const size_t settled = kRate / 2;  // the engine's meters and gains settle
  const size_t before_end = edit * kBlock;
  const size_t after_begin = (edit + 1) * kBlock;
  EXPECT_NEAR(Db(wav.Rms(0, settled, before_end), tone), 0, 1.0);
  EXPECT_NEAR(Db(wav.Rms(4, after_begin + settled, wav.Count()), tone), 0, 1.0);
  // Silence on everything the tone does not feed.
  EXPECT_EQ(wav.Peak(0, after_begin, wav.Count()), 0.0f);
  EXPECT_LT(wav.Peak(4, 0, before_end), 1e-6f);
  for (int channel : {1, 3, 5, 6, 7}) {
    EXPECT_LT(wav.Peak(channel, settled, wav.Count()), 1e-6f) << "output " << channel + 1;
  }
  // Output 3 plays on through the edit: every block holds the tone.
  for (size_t b = settled / kBlock; b < blocks; ++b) {
    const double level = wav.Rms(2, b * kBlock, (b + 1) * kBlock);
    ASSERT_NEAR(Db(level, other), 0, 1.5) << "block " << b << " (edit at " << edit << ")";
  }
}

}  // namespace
}  // namespace trel::devices::testing
