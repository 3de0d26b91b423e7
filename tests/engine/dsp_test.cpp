// The real-time chain heard and metered through the C interface: short
// generated signals go through ProcessAudio_Planar chunk by chunk; meters are
// read with "get" like the page does.
#include <cmath>
#include <functional>
#include <numbers>
#include <random>
#include <thread>

#include "engine/engine_library.h"

namespace engine_test {
namespace {

using nlohmann::json;
constexpr double kRate = 48000.0;
constexpr uint32_t kFrames = 128;

double Db(double gain) { return 20.0 * std::log10(gain); }
double Amp(double db) { return std::pow(10.0, db / 20.0); }

// Sample n of a test signal (same on both channels).
using Signal = std::function<float(int64_t n)>;

Signal Sine(double hz, double db) {
  return [=](int64_t n) {
    return static_cast<float>(Amp(db) * std::sin(2 * std::numbers::pi * hz * n / kRate));
  };
}
Signal Noise(double rms_db, unsigned seed = 7) {
  auto gen = std::make_shared<std::mt19937>(seed);
  auto dist =
      std::make_shared<std::normal_distribution<float>>(0.0f, static_cast<float>(Amp(rms_db)));
  return [=](int64_t) { return (*dist)(*gen); };
}

class Runner {
 public:
  explicit Runner(const std::string& folder, trel_bus* bus = nullptr,
                  const std::string& name = "dsp")
      : inst_(folder, name, kFrames, bus) {}

  void Set(const json& settings) {
    json a = inst_.Send({{"set", {{"settings", settings}}}});
    ASSERT_FALSE(a.contains("ERROR")) << a.dump();
  }
  // Runs `seconds` of the signal; returns the output of the left channel and
  // keeps the input in `input_`.
  std::vector<float> Run(const Signal& signal, double seconds) {
    std::vector<float> out_left;
    int64_t chunks = static_cast<int64_t>(seconds * kRate / kFrames);
    std::vector<float> l(kFrames), r(kFrames), ol(kFrames), orr(kFrames);
    for (int64_t c = 0; c < chunks; ++c) {
      for (uint32_t i = 0; i < kFrames; ++i) {
        l[i] = r[i] = signal(n_++);
        input_.push_back(l[i]);
      }
      const float* ins[] = {l.data(), r.data()};
      float* outs[] = {ol.data(), orr.data()};
      Lib().ProcessAudio_Planar(inst_.get(), ins, outs);
      for (uint32_t i = 0; i < kFrames; ++i) {
        EXPECT_EQ(ol[i], orr[i]) << "stereo link";
        out_left.push_back(ol[i]);
      }
    }
    return out_left;
  }
  json Vu() { return inst_.Send({{"get", {{"vu", nullptr}}}})["get"]["vu"]; }
  uint32_t Delay() { return Lib().GetEstimatedDelay(inst_.get()); }
  const std::vector<float>& input() const { return input_; }

 private:
  EngineInstance inst_;
  int64_t n_ = 0;
  std::vector<float> input_;
};

double Rms(const std::vector<float>& x, size_t from = 0) {
  double sum = 0;
  for (size_t i = from; i < x.size(); ++i) sum += double(x[i]) * x[i];
  return std::sqrt(sum / double(x.size() - from));
}
double Peak(const std::vector<float>& x, size_t from = 0) {
  double p = 0;
  for (size_t i = from; i < x.size(); ++i) p = std::max(p, double(std::fabs(x[i])));
  return p;
}

const json kOnlyGate = {
    {"deesser", {{"on", false}}}, {"bandprocess", {{"on", false}}}, {"limiter", {{"on", false}}}};
const json kOnlyDeEsser = {
    {"bandgate", {{"on", false}}}, {"bandprocess", {{"on", false}}}, {"limiter", {{"on", false}}}};

TEST(EngineDsp, InputMeterReadsMinusSixForAMinusSixDbSine) {
  TempDir dir;
  Runner r(dir.str());
  r.Run(Sine(1000, -6.0), 0.5);
  json vu = r.Vu();
  EXPECT_NEAR(vu["in"]["vu"]["pk"].get<double>(), -6.0, 0.1);
  EXPECT_NEAR(vu["in"]["vu"]["hold"].get<double>(), -6.0, 0.1);
  EXPECT_NEAR(vu["in"]["vu"]["vu"].get<double>(), -9.0, 0.5);  // RMS of a sine, 300 ms
}

TEST(EngineDsp, HoldKeepsThePeakThenFalls) {
  TempDir dir;
  Runner r(dir.str());
  r.Run(Sine(1000, -6.0), 0.2);
  r.Run([](int64_t) { return 0.0f; }, 1.0);
  json vu = r.Vu();
  EXPECT_LT(vu["in"]["vu"]["pk"].get<double>(), -90);
  EXPECT_NEAR(vu["in"]["vu"]["hold"].get<double>(), -6.0, 0.1);  // within the 2 s hold
  r.Run([](int64_t) { return 0.0f; }, 2.0);
  EXPECT_LT(r.Vu()["in"]["vu"]["hold"].get<double>(), -20);  // falling at 20 dB/s after the hold
}

TEST(EngineDsp, MeterTreeHasEveryTemplateMember) {
  TempDir dir;
  Runner r(dir.str());
  r.Run(Sine(1000, -20), 0.1);
  json vu = r.Vu();
  for (const char* k : {"deesser", "bandgate", "bandprocess"})
    EXPECT_TRUE(vu[k]["vu_on"].is_boolean()) << k;
  EXPECT_TRUE(vu["in"]["dominate"].is_boolean());
  EXPECT_TRUE(vu["in"]["dominate_bus"].is_boolean());
  EXPECT_TRUE(vu["deesser"]["gain"]["pk"].is_number());
  EXPECT_EQ(vu["bandgate"]["gain"]["pk"].size(), 3u);
  EXPECT_EQ(vu["bandgate"]["gain"]["hold"].size(), 3u);
  EXPECT_EQ(vu["bandgate"]["gated"].size(), 3u);
  EXPECT_EQ(vu["bandprocess"]["gain"]["pk"].size(), 3u);
  EXPECT_TRUE(vu["limiter"]["gain"]["hold"].is_number());
  EXPECT_TRUE(vu["out"]["vu"]["vu"].is_number());
}

TEST(EngineDsp, BypassIsBitExactAfterItsRamp) {
  TempDir dir;
  Runner r(dir.str());
  r.Run(Noise(-12), 0.2);
  r.Set({{"general", {{"operate", false}}}});
  size_t start = r.input().size();
  std::vector<float> out = r.Run(Noise(-12, 99), 0.5);
  uint32_t delay = r.Delay();
  size_t ramp = 48000 / 100 + kFrames;  // 10 ms plus the chunk it starts in
  for (size_t i = ramp; i < out.size(); ++i) {
    ASSERT_EQ(out[i], r.input()[start + i - delay]) << "sample " << i;
  }
  EXPECT_FALSE(r.Vu()["deesser"]["vu_on"].get<bool>());
}

TEST(EngineDsp, MuteIsSilentAfterItsRampAndDoesNotClick) {
  TempDir dir;
  Runner r(dir.str());
  r.Run(Sine(300, -12), 0.2);
  r.Set({{"general", {{"mute", true}}}});
  std::vector<float> out = r.Run(Sine(300, -12), 0.3);
  for (size_t i = 480 + kFrames; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << "sample " << i;
  for (size_t i = 1; i < 480; ++i)
    EXPECT_LT(std::fabs(out[i] - out[i - 1]), 0.1f) << "click at " << i;
}

TEST(EngineDsp, LimiterHoldsItsCeilingForATwelveDbBurst) {
  TempDir dir;
  Runner r(dir.str());
  r.Set({{"limiter", {{"ceiling", -3.0}}}, {"bandprocess", {{"on", false}}}});
  r.Run(Sine(440, -12), 0.3);
  std::vector<float> burst = r.Run(Sine(440, 0), 0.3);  // +12 dB: above full scale after make-up
  EXPECT_LE(Peak(burst), Amp(-3.0) + 1e-6);
  EXPECT_GT(Peak(burst), Amp(-3.5));
  EXPECT_LT(r.Vu()["limiter"]["gain"]["pk"].get<double>(), -1.0);
  std::vector<float> loud =
      r.Run(Sine(2500, 12), 0.2);  // +24 dB over the start level, clipped input
  EXPECT_LE(Peak(loud), Amp(-3.0) + 1e-6);
}

TEST(EngineDsp, GateAttenuatesNoiseByItsRangeAndPassesSpeechLevel) {
  TempDir dir;
  Runner r(dir.str());
  r.Set(kOnlyGate);
  r.Set({{"bandgate", {{"threshold", {-50, -50, -50}}, {"range", {20, 20, 20}}}}});
  size_t start = r.input().size();
  std::vector<float> out = r.Run(Noise(-75), 1.0);
  std::vector<float> in(r.input().begin() + start, r.input().end());
  size_t settle = 24000;
  EXPECT_NEAR(Db(Rms(out, settle) / Rms(in, settle)), -20.0, 1.5);
  json vu = r.Vu();
  EXPECT_EQ(vu["bandgate"]["gated"], json::array({true, true, true}));
  EXPECT_NEAR(vu["bandgate"]["gain"]["pk"][1].get<double>(), -20.0, 0.5);

  start = r.input().size();
  out = r.Run(Sine(1000, -20), 1.0);
  in.assign(r.input().begin() + start, r.input().end());
  EXPECT_NEAR(Db(Rms(out, settle) / Rms(in, settle)), 0.0, 1.0);
  EXPECT_FALSE(r.Vu()["bandgate"]["gated"][1].get<bool>());
}

TEST(EngineDsp, DeEsserReducesSibilanceFarMoreThanVoice) {
  auto reduction = [](double hz) {
    TempDir dir;
    Runner r(dir.str());
    r.Set(kOnlyDeEsser);
    r.Set({{"deesser", {{"frequency", 6000}, {"threshold", -30}, {"range", 12}}}});
    std::vector<float> out = r.Run(Sine(hz, -10), 0.5);
    std::vector<float> in = r.input();
    return Db(Rms(out, 12000) / Rms(in, 12000));
  };
  double sibilance = reduction(7000), voice = reduction(500);
  EXPECT_LT(sibilance, -8.0);
  EXPECT_GT(voice, -0.5);
  EXPECT_LT(sibilance, voice - 8.0);
}

TEST(EngineDsp, CompressorReducesLoudBands) {
  TempDir dir;
  Runner r(dir.str());
  r.Set(
      {{"deesser", {{"on", false}}}, {"bandgate", {{"on", false}}}, {"limiter", {{"on", false}}}});
  r.Set({{"bandprocess",
          {{"threshold", {-30, -30, -30}}, {"ratio", {4, 4, 4}}, {"makeup", {0, 0, 0}}}}});
  std::vector<float> out = r.Run(Sine(1000, -10), 0.5);
  double gain = Db(Rms(out, 12000) / Rms(r.input(), 12000));
  EXPECT_NEAR(gain, -15.0, 2.0);  // 20 dB over at 4:1 -> 15 dB down
  EXPECT_NEAR(r.Vu()["bandprocess"]["gain"]["pk"][1].get<double>(), -15.0, 2.0);
}

TEST(EngineDsp, TwoInstancesOnABusTheLouderDominates) {
  const Library& L = Lib();
  TempDir dir;
  trel_bus* bus = L.NewBus();
  {
    Runner loud(dir.str(), bus, "a"), quiet(dir.str(), bus, "b");
    for (Runner* r : {&loud, &quiet})
      r->Set({{"dominate", {{"on", true}, {"depth", 12}}}, {"limiter", {{"on", false}}}});
    std::vector<float> q_out;
    for (int i = 0; i < 150; ++i) {  // interleave chunks like two workers
      loud.Run(Sine(300, -10), kFrames / kRate);
      auto o = quiet.Run(Sine(500, -30), kFrames / kRate);
      q_out.insert(q_out.end(), o.begin(), o.end());
    }
    json a = loud.Vu(), b = quiet.Vu();
    EXPECT_TRUE(a["in"]["dominate"].get<bool>());
    EXPECT_FALSE(b["in"]["dominate"].get<bool>());
    EXPECT_TRUE(a["in"]["dominate_bus"].get<bool>());
    EXPECT_TRUE(b["in"]["dominate_bus"].get<bool>());

    TempDir alone_dir;
    Runner alone(alone_dir.str());
    alone.Set({{"limiter", {{"on", false}}}});
    std::vector<float> ref = alone.Run(Sine(500, -30), 150 * kFrames / kRate);
    EXPECT_NEAR(Db(Rms(q_out, 12000) / Rms(ref, 12000)), -12.0, 1.5);  // attenuated by the depth
    EXPECT_FALSE(alone.Vu()["in"]["dominate_bus"].get<bool>());
  }
  L.FreeBus(bus);
}

TEST(EngineDsp, InterleavedAndPlanarAgree) {
  const Library& L = Lib();
  TempDir d1, d2;
  EngineInstance a(d1.str(), "a", kFrames), b(d2.str(), "b", kFrames);
  Signal s = Sine(800, -8);
  for (int chunk = 0; chunk < 20; ++chunk) {
    std::vector<float> l(kFrames), inter(2 * kFrames), ol(kFrames), orr(kFrames);
    for (uint32_t i = 0; i < kFrames; ++i)
      l[i] = inter[2 * i] = inter[2 * i + 1] = s(chunk * kFrames + i);
    const float* ins[] = {l.data(), l.data()};
    float* outs[] = {ol.data(), orr.data()};
    L.ProcessAudio_Planar(a.get(), ins, outs);
    float* in_buf = L.GetBufferIn(b.get());
    std::copy(inter.begin(), inter.end(), in_buf);
    L.ProcessAudio(b.get(), nullptr, nullptr);
    float* out_buf = L.GetBufferOut(b.get());
    for (uint32_t i = 0; i < kFrames; ++i) ASSERT_EQ(out_buf[2 * i], ol[i]);
  }
}

}  // namespace
}  // namespace engine_test

namespace engine_test {
namespace {

// Two instances on one bus processed on two threads while a control thread
// edits settings and reads meters: the concurrency contract of the chain
// (run it under the thread sanitizer too).
TEST(EngineDspStress, AudioThreadsRaceTheControlSide) {
  const Library& L = Lib();
  TempDir dir;
  trel_bus* bus = L.NewBus();
  {
    EngineInstance a(dir.str(), "a", kFrames, bus), b(dir.str(), "b", kFrames, bus);
    std::atomic<bool> stop{false};
    auto audio = [&](trel_instance* inst, float level) {
      std::vector<float> l(kFrames, level), r(kFrames, -level), ol(kFrames), orr(kFrames);
      const float* ins[] = {l.data(), r.data()};
      float* outs[] = {ol.data(), orr.data()};
      while (!stop) L.ProcessAudio_Planar(inst, ins, outs);
    };
    // Failures are collected while the audio threads run and checked once
    // they are joined: a fatal assertion here would leave them joinable.
    std::vector<std::string> failures;
    {
      std::thread ta(audio, a.get(), 0.5f), tb(audio, b.get(), 0.05f);
      struct StopAndJoin {
        std::atomic<bool>& flag;
        std::thread &first, &second;
        ~StopAndJoin() {
          flag = true;
          first.join();
          second.join();
        }
      } joiner{stop, ta, tb};
      for (int i = 0; i < 300 && failures.size() < 10; ++i) {
        const EngineInstance& inst = i % 2 ? a : b;
        json set = inst.Send(
            {{"set",
              {{"settings",
                {{"dominate", {{"on", i % 3 != 0}}}, {"limiter", {{"ceiling", -(i % 10)}}}}}}}});
        if (set.contains("ERROR")) failures.push_back(set.dump());
        json vu = inst.Send({{"get", {{"vu", nullptr}}}});
        if (!vu["get"]["vu"]["out"]["vu"]["pk"].is_number()) failures.push_back(vu.dump());
        if (i % 50 == 0) inst.Send({{"load", i % 100 ? "Noisy Room" : "M&F - Natural"}});
      }
    }
    EXPECT_TRUE(failures.empty()) << failures.front();
  }
  L.FreeBus(bus);
}

}  // namespace
}  // namespace engine_test
