// The three audio-path entries handed to native code are called without any
// allocation in this layer: every operator new is counted while they run.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "engine_fixture.h"
#include "process/procloader/instance.h"
#include "process/procloader/parameters.h"

namespace {
// Counts every call of the replacement global operator new below; it is atomic because allocations
// may come from any thread.
std::atomic<long> g_allocations{0};
}  // namespace

// Counts each allocation and then takes the memory from malloc. A zero size is raised to 1 so the
// call still returns a usable pointer, and bad_alloc is thrown when malloc fails.
void* operator new(std::size_t size) {
  ++g_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Both delete forms free with std::free to match the malloc above.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace trel::procloader {
namespace {

// Every buffer is a stack array, so the test itself allocates nothing inside the measured loop;
// the three entries are fetched after the baseline is taken, so fetching them is counted too.
TEST(RawEntries, AudioPathCallsDoNotAllocate) {
  testing::FakeEngine engine;
  auto params = engine.process->NewParameters();
  auto instance = engine.process->CreateInstance(**params, "/tmp/unused", 0);
  ASSERT_TRUE(instance);
  trel_instance* native = (*instance)->Native();
  float in_left[128] = {}, in_right[128] = {}, out_left[128], out_right[128];
  in_left[3] = 0.25f;
  const float* inputs[] = {in_left, in_right};
  float* outputs[] = {out_left, out_right};
  int16_t device[128] = {};
  int16_t device_out[128] = {};
  device[5] = 16384;
  float floats[128];

  long before = g_allocations.load();
  const Process& p = *engine.process;
  auto planar = p.GetProcessAudio_Planar_Native();
  auto from = p.GetAudioConvertFrom_Native();
  auto to = p.GetAudioConvertTo_Native();
  for (int cycle = 0; cycle < 100; ++cycle) {
    from(device, floats, 128, 1);
    planar(native, inputs, outputs);
    to(floats, device_out, 128, 1);
  }
  EXPECT_EQ(g_allocations.load(), before);
  // These values depend on the fixture engine: 0.25 at index 3 comes out as 0.5, and the device
  // sample 16384 becomes 0.5 as a float and 16383 after the trip back.
  EXPECT_FLOAT_EQ(out_left[3], 0.5f);
  EXPECT_FLOAT_EQ(floats[5], 0.5f);
  EXPECT_EQ(device_out[5], 16383);
}

// The same calls into the real engine library.
TEST(RawEntries, RealEngineAudioPathDoesNotAllocate) {
  // The real engine library is loaded from BinDir, and its buffers are sized from the instance's
  // chunk frames and the process channel count.
  auto loaded = load("Haldrin", testing::BinDir() + "/veldor.haldrin.so", "haldrin_");
  ASSERT_TRUE(loaded) << loaded.error().Text();
  const Process& p = **loaded;
  auto params = (*loaded)->NewParameters();
  testing::TempDir dir;
  auto instance = (*loaded)->CreateInstance(**params, dir.Path(), 0);
  ASSERT_TRUE(instance) << instance.error().Text();
  const uint32_t frames = (*instance)->GetChunkFrames();
  const uint32_t channels = p.GetChannelCount();
  std::vector<std::vector<float>> in(channels, std::vector<float>(frames, 0.1f));
  std::vector<std::vector<float>> out(channels, std::vector<float>(frames));
  std::vector<const float*> inputs;
  std::vector<float*> outputs;
  for (uint32_t c = 0; c < channels; ++c) {
    inputs.push_back(in[c].data());
    outputs.push_back(out[c].data());
  }
  // The device buffer is used both as the input of from and the output of to, and it is allocated
  // before the baseline.
  std::vector<int32_t> device(frames, 1 << 20);
  std::vector<float> floats(frames);
  trel_instance* native = (*instance)->Native();

  long before = g_allocations.load();
  auto planar = p.GetProcessAudio_Planar_Native();
  auto from = p.GetAudioConvertFrom_Native();
  auto to = p.GetAudioConvertTo_Native();
  for (int cycle = 0; cycle < 200; ++cycle) {
    from(device.data(), floats.data(), frames, 5);
    planar(native, inputs.data(), outputs.data());
    to(floats.data(), device.data(), frames, 5);
  }
  EXPECT_EQ(g_allocations.load(), before);
  (*instance)->Close();
}

}  // namespace
}  // namespace trel::procloader
