// The virtual driver: its signal sources and sample conversions on their
// own, and the whole driver loaded by the audio host and run at the real
// rate with the pass-through engine.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "audiohost/driver.h"
#include "audiohost/driver_list.h"
#include "audiohost/host_fixture.h"
#include "audiohost/log_capture.h"
#include "drivers/virtual/samples.h"
#include "drivers/virtual/settings.h"
#include "drivers/virtual/sources.h"
#include "test_support.h"

namespace trel::audiohost::testing {
namespace {

namespace vd = trel::virtual_driver;

// Each listed type code must report a nonzero byte width and bring every input back exactly; code
// 32 is checked separately to report zero bytes.
TEST(VirtualSamples, EveryTypeRoundTrips) {
  const int32_t types[] = {0, 1, 2, 3, 4, 8, 9, 10, 11, 16, 17, 18, 19, 20, 24, 25, 26, 27};
  std::vector<float> in(64), out(64);
  // Inputs run from -32/64 = -0.5 up to 31/64 in steps of 1/64. The exact ASSERT_EQ below
  // therefore holds only if every listed format stores these short binary fractions without loss.
  for (size_t n = 0; n < in.size(); ++n)
    in[n] = static_cast<float>(static_cast<int>(n) - 32) / 64.0f;
  for (int32_t type : types) {
    // The buffer size comes from SampleBytes, so a type with width zero would give an empty
    // buffer; ASSERT_GT stops the loop before any conversion writes into it.
    std::vector<unsigned char> raw(64 * static_cast<size_t>(vd::SampleBytes(type)));
    ASSERT_GT(raw.size(), 0u) << type;
    vd::FloatsToSamples(in.data(), raw.data(), in.size(), type);
    vd::SamplesToFloats(raw.data(), out.data(), out.size(), type);
    for (size_t n = 0; n < in.size(); ++n) ASSERT_EQ(out[n], in[n]) << type << " " << n;
  }
  EXPECT_EQ(vd::SampleBytes(32), 0);
}

// Type 16 writes into int16_t here, and values beyond full scale saturate at the type's limits
// instead of wrapping: 1.5 gives 32767 and -2.0 gives -32768.
TEST(VirtualSamples, IntegersClipAtFullScale) {
  float in[2] = {1.5f, -2.0f};
  int16_t out[2];
  vd::FloatsToSamples(in, out, 2, 16);
  EXPECT_EQ(out[0], 32767);
  EXPECT_EQ(out[1], -32768);
}

// Builds the source for one channel at 48000 Hz and renders frames samples. The MakeSource result
// is used without a null check, so a rejected setting must still yield a source that renders
// (silence, per Kinds), with the reason left in problem.
std::vector<float> Render(const std::string& setting, int channel, size_t frames,
                          std::string* problem) {
  auto source = vd::MakeSource(setting, channel, 48000, problem);
  std::vector<float> out(frames);
  source->Render(out.data(), frames);
  return out;
}

double Rms(const std::vector<float>& v) {
  double s = 0;
  for (float x : v) s += x * x;
  return std::sqrt(s / static_cast<double>(v.size()));
}

TEST(VirtualSources, Kinds) {
  // A sine of amplitude A has RMS A/√2, so the 0.15–0.2 band allows amplitudes of about 0.21 to
  // 0.28. Rejected settings expect both bounds at zero, meaning pure silence, and problem says a
  // message must be set.
  struct Case {
    const char* setting;
    double min_rms, max_rms;
    bool problem;
  } cases[] = {{"silence", 0, 0, false},        {"sine", 0.15, 0.2, false},
               {"sine:1000", 0.15, 0.2, false}, {"noise", 0.03, 0.08, false},
               {"voice", 0.02, 0.3, false},     {"whistle", 0, 0, true},
               {"sine:99999", 0, 0, true},      {"wav:/nonexistent.wav", 0, 0, true}};
  for (const Case& c : cases) {
    std::string problem;
    auto out = Render(c.setting, 0, 48000, &problem);
    double rms = Rms(out);
    EXPECT_GE(rms, c.min_rms) << c.setting;
    EXPECT_LE(rms, c.max_rms) << c.setting;
    // problem must be non-empty exactly for the rejected settings; its text is printed to help
    // diagnose a mismatch.
    EXPECT_EQ(!problem.empty(), c.problem) << c.setting << ": " << problem;
    for (float x : out) ASSERT_LE(std::fabs(x), 1.0f) << c.setting;
  }
}

TEST(VirtualSources, WavFileLoops) {
  // mkdtemp rewrites the XXXXXX in place, so the template has to be a writable array rather than a
  // string literal.
  char tmpl[] = "/tmp/trel-virtual-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string path = dir + "/loop.wav";
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  // The second channel is filled with 9 so that reading the wrong channel would show up at once in
  // the comparison below.
  float frames[3][2] = {{0.1f, 9}, {0.2f, 9}, {0.3f, 9}};
  sf_writef_float(f, &frames[0][0], 3);
  sf_close(f);
  std::string problem;
  // Seven frames from a three-frame file: 0.1, 0.2, 0.3, then back to the start twice, ending on
  // 0.1, which shows the file loops instead of stopping.
  auto out = Render("wav:" + path, 0, 7, &problem);
  EXPECT_EQ(problem, "");
  EXPECT_EQ(out, (std::vector<float>{0.1f, 0.2f, 0.3f, 0.1f, 0.2f, 0.3f, 0.1f}));
  std::filesystem::remove_all(dir);
}

// Replaces the host's driver record source so that the only driver listed is the virtual one, at
// TREL_BIN_DIR (default ".") plus the library name. The reset makes the cached driver lists
// rebuild from this source, and it must run before Driver::Load.
void UseVirtualDriver() {
  std::string path = EnvOr("TREL_BIN_DIR", ".") + "/drivers/trel-virtual.so";
  SetDriverRecordSource([path] {
    return std::vector<DriverRecord>{
        {vd::kDriverName, std::string(vd::kDriverName), std::string(vd::kClsid), path}};
  });
  ResetDriverListsForTesting();
}

TEST(VirtualDriver, DefaultDeviceRunsAtTheRealRate) {
  UseVirtualDriver();
  FixtureEngine engine = FixtureEngine::Open();
  Driver driver;
  ASSERT_TRUE(driver.Load(vd::kDriverName, nullptr, engine.process, engine.from, engine.to));
  // 2 in and 2 out are requested, yet the default device reports 8 channels each way and a
  // 256-frame buffer.
  ASSERT_TRUE(driver.Configure(48000, 2, 2));
  EXPECT_EQ(driver.ChannelIn(), 8);
  EXPECT_EQ(driver.ChannelOut(), 8);
  EXPECT_EQ(driver.GetSize(), 256);
  EXPECT_EQ(driver.GetInputsName().front(), "Virtual In 1");
  EXPECT_EQ(driver.GetOutputsName().back(), "Virtual Out 8");
  std::vector<trel_instance*> instances;
  for (int i = 0; i < 4; ++i) {
    instances.push_back(engine.new_instance(2, 2, 128));
    driver.AddInstance(instances.back());
  }
  // Each instance runs 2 in, 2 out at 128 frames, half the device's 256-frame buffer.
  ASSERT_TRUE(driver.Start(128));
  // 100 measured switch intervals (about half a second at the real rate);
  // the deadline only bounds a device that stopped running.
  constexpr uint64_t kIntervals = 100;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  StatsMs sw = driver.GetSwitchStats_ms();
  // total / period, rounded, is the number of switch intervals measured so far. The loop polls
  // every 5 ms until it reaches 100 or the deadline passes.
  while (std::llround(sw.total / sw.period) < static_cast<long long>(kIntervals) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sw = driver.GetSwitchStats_ms();
  }
  // Closing comes before the assertion so the device is stopped even when ASSERT_GE returns early.
  driver.Close();
  ASSERT_GE(std::llround(sw.total / sw.period), static_cast<long long>(kIntervals));
  // The clock keeps absolute deadlines one period apart: it is never
  // faster than the rate (only a lost wake-up can make it slower, and then
  // it starts afresh).
  const double period_ms = 256 * 1000.0 / 48000;
  EXPECT_DOUBLE_EQ(sw.period, period_ms);
  EXPECT_GE(sw.average, period_ms * 0.95);
  EXPECT_LT(sw.average, period_ms * 10);  // not a clock in the wrong unit
  // Two chunks of 128 per buffer of 256, every cycle.
  EXPECT_GE(engine.calls(instances[0]), 2 * static_cast<int64_t>(kIntervals));
  for (auto* i : instances) engine.free_instance(i);
}

TEST(VirtualDriver, RefusesAnUnlistedRate) {
  UseVirtualDriver();
  FixtureEngine engine = FixtureEngine::Open();
  Driver driver;
  ASSERT_TRUE(driver.Load(vd::kDriverName, nullptr, engine.process, engine.from, engine.to));
  // The capture has to exist before Configure, or the refusal message would be logged before
  // anything listens.
  LogCapture log;
  auto status = driver.Configure(12345, 1, 1);
  ASSERT_FALSE(status);
  // The failed status carries error code -995, and the host logs the rate it asked for.
  EXPECT_EQ(status.error().Code(), -995);
  EXPECT_TRUE(log.Has("We need samplerate=12345 but this is not supported by this driver"));
}

TEST(VirtualDriver, ControlPanelSaysWhereTheSettingsLive) {
  UseVirtualDriver();
  FixtureEngine engine = FixtureEngine::Open();
  Driver driver;
  ASSERT_TRUE(driver.Load(vd::kDriverName, nullptr, engine.process, engine.from, engine.to));
  // FdCapture takes over file descriptor 1, so text the loaded driver writes to standard output is
  // collected. Finish hands it back for the search for the settings key path.
  trel::testing::FdCapture out(1);
  EXPECT_TRUE(driver.ControlPanel());
  std::string text = out.Finish();
  EXPECT_NE(text.find("HKEY_LOCAL_MACHINE\\software\\asio\\TREL Virtual"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace trel::audiohost::testing
