// The real-time chain heard and metered through the C interface: short
// generated signals go through ProcessAudio_Planar chunk by chunk; meters are
// read with "get" like the page does.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <numbers>
#include <random>
#include <thread>

#include "engine/engine_library.h"

namespace engine_test {
namespace {

using nlohmann::json;
// Every instance is built for 128-frame chunks at 48 kHz. Sample counts below, such as 480 (10 ms)
// or 24000 (0.5 s), assume this rate.
constexpr double kRate = 48000.0;
constexpr uint32_t kFrames = 128;

// Db and Amp invert each other: Amp(-6) is about 0.501 and Db(0.501) about -6.
double Db(double gain) { return 20.0 * std::log10(gain); }
double Amp(double db) { return std::pow(10.0, db / 20.0); }

// Sample n of a test signal (same on both channels).
using Signal = std::function<float(int64_t n)>;

Signal Sine(double hz, double db) {
  // Amp(db) is the peak, so a -6 dB sine peaks near 0.501. The phase depends only on n, so
  // resuming at a later n continues the same wave.
  return [=](int64_t n) {
    return static_cast<float>(Amp(db) * std::sin(2 * std::numbers::pi * hz * n / kRate));
  };
}
Signal Noise(double rms_db, unsigned seed = 7) {
  // The generator and distribution sit in shared_ptrs, so every copy of the returned Signal draws
  // from one sequence. A standard deviation of Amp(rms_db) makes the RMS about rms_db dBFS; n is
  // ignored.
  auto gen = std::make_shared<std::mt19937>(seed);
  auto dist =
      std::make_shared<std::normal_distribution<float>>(0.0f, static_cast<float>(Amp(rms_db)));
  return [=](int64_t) { return (*dist)(*gen); };
}

// Pink noise (Kellet's filter on white noise), about `rms_db` dBFS RMS.
Signal Pink(double rms_db, unsigned seed) {
  auto gen = std::make_shared<std::mt19937>(seed);
  // The seven filter states are value-initialised to zero and shared like the generator, so the
  // filter keeps its memory across calls and copies.
  auto state = std::make_shared<std::array<double, 7>>();
  return [=](int64_t) {
    std::array<double, 7>& b = *state;
    // Each call draws a fresh unit normal from the shared generator; the level is applied only at
    // the end.
    double w = std::normal_distribution<double>(0.0, 1.0)(*gen);
    b[0] = 0.99886 * b[0] + w * 0.0555179;
    b[1] = 0.99332 * b[1] + w * 0.0750759;
    b[2] = 0.96900 * b[2] + w * 0.1538520;
    b[3] = 0.86650 * b[3] + w * 0.3104856;
    b[4] = 0.55000 * b[4] + w * 0.5329522;
    b[5] = -0.7616 * b[5] - w * 0.0168980;
    double y = b[0] + b[1] + b[2] + b[3] + b[4] + b[5] + b[6] + w * 0.5362;
    b[6] = w * 0.115926;
    return static_cast<float>(y * 0.11 * Amp(rms_db));  // the filter's gain is about 9
  };
}

// Runner drives one instance with the same mono signal on both channels. n_ keeps counting across
// Run calls, so a new Signal picks up where the last one stopped. input_ records everything fed,
// so outputs can be compared with their input.
class Runner {
 public:
  explicit Runner(const std::string& folder, trel_bus* bus = nullptr,
                  const std::string& name = "dsp")
      : inst_(folder, name, kFrames, bus) {}

  void Set(const json& settings) {
    json a = inst_.Send({{"set", {{"settings", settings}}}});
    // An ASSERT in a void helper returns only from Set; the calling test keeps running after the
    // failure is recorded.
    ASSERT_FALSE(a.contains("ERROR")) << a.dump();
  }
  // Runs `seconds` of the signal; returns the output of the left channel and
  // keeps the input in `input_`.
  std::vector<float> Run(const Signal& signal, double seconds) {
    std::vector<float> out_left;
    // Only whole chunks run: 0.5 s is 24000 / 128 = 187.5 chunks, so 187 chunks, or 23936 samples.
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
        // Both channels get identical input, so any difference between the outputs means the
        // channels were processed apart.
        EXPECT_EQ(ol[i], orr[i]) << "stereo link";
        out_left.push_back(ol[i]);
      }
    }
    return out_left;
  }
  // A null value under "get" requests the "vu" tree, which is returned without the reply wrapper.
  json Vu() { return inst_.Send({{"get", {{"vu", nullptr}}}})["get"]["vu"]; }
  uint32_t Delay() { return Lib().GetEstimatedDelay(inst_.get()); }
  const std::vector<float>& input() const { return input_; }

 private:
  EngineInstance inst_;
  int64_t n_ = 0;
  std::vector<float> input_;
};

// Rms and Peak skip the first `from` samples, where filters and envelopes are still settling. Rms
// expects from < x.size().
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

// kOnlyGate switches off the de-esser, bandprocess and limiter. kOnlyDeEsser switches off bandgate
// in place of the de-esser, so each test hears one stage.
const json kOnlyGate = {
    {"deesser", {{"on", false}}}, {"bandprocess", {{"on", false}}}, {"limiter", {{"on", false}}}};
const json kOnlyDeEsser = {
    {"bandgate", {{"on", false}}}, {"bandprocess", {{"on", false}}}, {"limiter", {{"on", false}}}};

TEST(EngineDsp, InputMeterReadsMinusSixForAMinusSixDbSine) {
  TempDir dir;
  Runner r(dir.str());
  r.Run(Sine(1000, -6.0), 0.5);
  json vu = r.Vu();
  // A sine's RMS is its peak divided by √2, 3 dB lower, so a -6 peak reads about -9 on the
  // averaging meter while peak and hold show -6.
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
  // The band stages report one value per band as three-element arrays; the de-esser and limiter
  // report single numbers.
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
  // The first 0.2 s runs processed. Switching operate off then starts the fade to the dry copy.
  r.Set({{"general", {{"operate", false}}}});
  size_t start = r.input().size();
  std::vector<float> out = r.Run(Noise(-12, 99), 0.5);
  uint32_t delay = r.Delay();
  // fade (10 ms), the dry copy's all-passes gliding away (100 ms), fade
  // (10 ms), plus the chunk it starts in
  size_t ramp = 48000 * 120 / 1000 + kFrames;
  for (size_t i = ramp; i < out.size(); ++i) {
    // Output i must equal the input delayed by the reported latency. start indexes into input_,
    // which also holds the first 0.2 s, so the dry path must be that delayed copy with no gain
    // change.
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
  // From 10 ms plus one chunk in, every sample must be exactly zero.
  for (size_t i = 480 + kFrames; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << "sample " << i;
  // A -12 dB 300 Hz sine moves at most 0.251 × 2π × 300 / 48000 ≈ 0.01 per sample. So a jump of
  // 0.1 between neighbours during the fade marks a discontinuity.
  for (size_t i = 1; i < 480; ++i)
    EXPECT_LT(std::fabs(out[i] - out[i - 1]), 0.1f) << "click at " << i;
}

TEST(EngineDsp, LimiterHoldsItsCeilingForATwelveDbBurst) {
  TempDir dir;
  Runner r(dir.str());
  // A ceiling of -3 dB is about 0.708 linear.
  r.Set({{"limiter", {{"ceiling", -3.0}}}, {"bandprocess", {{"on", false}}}});
  r.Run(Sine(440, -12), 0.3);
  std::vector<float> burst = r.Run(Sine(440, 0), 0.3);  // +12 dB: above full scale after make-up
  // The burst must land between -3.5 and -3 dB: limited, yet not pulled far below the ceiling. The
  // 1e-6 allows for float rounding.
  EXPECT_LE(Peak(burst), Amp(-3.0) + 1e-6);
  EXPECT_GT(Peak(burst), Amp(-3.5));
  // A limiter gain reading below -1 dB shows the limiter applied gain reduction.
  EXPECT_LT(r.Vu()["limiter"]["gain"]["pk"].get<double>(), -1.0);
  std::vector<float> loud =
      r.Run(Sine(2500, 12), 0.2);  // +24 dB over the start level, clipped input
  EXPECT_LE(Peak(loud), Amp(-3.0) + 1e-6);
}

TEST(EngineDsp, GateAttenuatesNoiseByItsRangeAndPassesSpeechLevel) {
  TempDir dir;
  Runner r(dir.str());
  r.Set(kOnlyGate);
  // All three bands get threshold -50 and range 20. Noise at -75 sits 25 dB under the threshold
  // and should be cut by the full range.
  r.Set({{"bandgate", {{"threshold", {-50, -50, -50}}, {"range", {20, 20, 20}}}}});
  size_t start = r.input().size();
  std::vector<float> out = r.Run(Noise(-75), 1.0);
  std::vector<float> in(r.input().begin() + start, r.input().end());
  // The first 24000 samples (0.5 s) are skipped in both input and output so the gate has closed
  // before measuring.
  size_t settle = 24000;
  EXPECT_NEAR(Db(Rms(out, settle) / Rms(in, settle)), -20.0, 1.5);
  json vu = r.Vu();
  EXPECT_EQ(vu["bandgate"]["gated"], json::array({true, true, true}));
  EXPECT_NEAR(vu["bandgate"]["gain"]["pk"][1].get<double>(), -20.0, 0.5);

  start = r.input().size();
  // A -20 dB sine sits 30 dB over the threshold and must pass at unity within 1 dB, with band 1
  // open. A steady tone lets input and output be compared without aligning for latency.
  out = r.Run(Sine(1000, -20), 1.0);
  in.assign(r.input().begin() + start, r.input().end());
  EXPECT_NEAR(Db(Rms(out, settle) / Rms(in, settle)), 0.0, 1.0);
  EXPECT_FALSE(r.Vu()["bandgate"]["gated"][1].get<bool>());
}

TEST(EngineDsp, DeEsserReducesSibilanceFarMoreThanVoice) {
  // Each frequency runs on its own fresh instance, so one measurement cannot carry state into the
  // other. 12000 samples (0.25 s) are skipped before measuring.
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
  // The 7 kHz tone, above the 6 kHz setting, must lose over 8 dB of the 12 dB range. The 500 Hz
  // tone must lose under 0.5 dB, and the gap between them must exceed 8 dB.
  EXPECT_LT(sibilance, voice - 8.0);
}

TEST(EngineDsp, CompressorReducesLoudBands) {
  TempDir dir;
  Runner r(dir.str());
  r.Set(
      {{"deesser", {{"on", false}}}, {"bandgate", {{"on", false}}}, {"limiter", {{"on", false}}}});
  // Equal thresholds and ratios with zero make-up give every band the same static curve, so the
  // expected reduction can be computed without any lift afterwards.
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
    // Both runners share the bus and one folder under different names. The inner scope destroys
    // them before FreeBus.
    Runner loud(dir.str(), bus, "a"), quiet(dir.str(), bus, "b");
    for (Runner* r : {&loud, &quiet})
      r->Set({{"dominate", {{"on", true}, {"depth", 12}}}, {"limiter", {{"on", false}}}});
    std::vector<float> q_out;
    for (int i = 0; i < 150; ++i) {  // interleave chunks like two workers
      // kFrames / kRate seconds is exactly one chunk, so each iteration alternates one chunk per
      // instance. n_ keeps each sine continuous across the fresh Signal objects.
      loud.Run(Sine(300, -10), kFrames / kRate);
      auto o = quiet.Run(Sine(500, -30), kFrames / kRate);
      q_out.insert(q_out.end(), o.begin(), o.end());
    }
    json a = loud.Vu(), b = quiet.Vu();
    // Only the louder instance dominates, while both report that some instance on their bus does.
    EXPECT_TRUE(a["in"]["dominate"].get<bool>());
    EXPECT_FALSE(b["in"]["dominate"].get<bool>());
    EXPECT_TRUE(a["in"]["dominate_bus"].get<bool>());
    EXPECT_TRUE(b["in"]["dominate_bus"].get<bool>());

    TempDir alone_dir;
    Runner alone(alone_dir.str());
    alone.Set({{"limiter", {{"on", false}}}});
    // The reference plays the same quiet sine for the same 150 chunks, with the limiter off as in
    // the bus runners but on no bus. The level difference is therefore the attenuation the louder
    // instance caused.
    std::vector<float> ref = alone.Run(Sine(500, -30), 150 * kFrames / kRate);
    EXPECT_NEAR(Db(Rms(q_out, 12000) / Rms(ref, 12000)), -12.0, 1.5);  // attenuated by the depth
    EXPECT_FALSE(alone.Vu()["in"]["dominate_bus"].get<bool>());
  }
  L.FreeBus(bus);
}

TEST(EngineDsp, InterleavedAndPlanarAgree) {
  const Library& L = Lib();
  TempDir d1, d2;
  // Two instances in separate folders take the same tone, one through planar buffers and the other
  // through its own interleaved buffers.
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
    // The input buffer is filled before the call and the output buffer read after it. Its left
    // samples at even indices must match the planar run bit for bit.
    L.ProcessAudio(b.get(), nullptr, nullptr);
    float* out_buf = L.GetBufferOut(b.get());
    for (uint32_t i = 0; i < kFrames; ++i) ASSERT_EQ(out_buf[2 * i], ol[i]);
  }
}

// ---- stereo runs, true peak, tone envelopes ----

struct Stereo {
  std::vector<float> left, right;
};

// Runs whole chunks of `in` through the instance.
Stereo RunStereo(const EngineInstance& inst, const Stereo& in) {
  // The output is zero-filled first; a trailing partial chunk is not processed and stays zero.
  Stereo out{std::vector<float>(in.left.size()), std::vector<float>(in.left.size())};
  for (size_t at = 0; at + kFrames <= in.left.size(); at += kFrames) {
    const float* ins[] = {in.left.data() + at, in.right.data() + at};
    float* outs[] = {out.left.data() + at, out.right.data() + at};
    Lib().ProcessAudio_Planar(inst.get(), ins, outs);
  }
  return out;
}
std::vector<float> Make(const Signal& s, double seconds) {
  // Length is rounded down to whole chunks, so RunStereo covers every sample: 0.4 s is 150 chunks,
  // or 19200 samples.
  std::vector<float> x(static_cast<size_t>(seconds * kRate / kFrames) * kFrames);
  for (size_t n = 0; n < x.size(); ++n) x[n] = s(static_cast<int64_t>(n));
  return x;
}
void SetSettings(const EngineInstance& inst, const json& settings) {
  json a = inst.Send({{"set", {{"settings", settings}}}});
  ASSERT_FALSE(a.contains("ERROR")) << a.dump();
}
std::string MetadataValue(const EngineInstance& inst, const std::string& key) {
  std::string value;
  char** infos = Lib().GetMetadataInfos(inst.get());
  // The array alternates key and value and ends at a null key. The loop also stops on a null value
  // or a null array. A repeated key leaves the last value; a missing key returns an empty string.
  for (char** p = infos; p != nullptr && p[0] != nullptr && p[1] != nullptr; p += 2)
    if (key == p[0]) value = p[1];
  if (infos != nullptr) Lib().FreeMetadataInfos(infos);
  return value;
}

// The peak between samples as a meter reads it: 4x oversampling with a long
// Kaiser-windowed sinc.
double TruePeak(const std::vector<float>& x) {
  // 64 taps per phase times 4 phases gives a 256-point kernel. Phase p uses coefficients p, p+4,
  // p+8 and so on, so each output is one of four points between input samples.
  constexpr int kTaps = 64, kPhases = 4;
  static const std::vector<double> kernel = [] {
    std::vector<double> k(kTaps * kPhases);
    auto bessel0 = [](double v) {
      double sum = 1, term = 1;
      for (int i = 1; i < 30; ++i) {
        // Sums the power series of the zeroth-order modified Bessel function. Each term is the
        // previous one times (v / 2i)², for 30 terms.
        term *= (v / (2 * i)) * (v / (2 * i));
        sum += term;
      }
      return sum;
    };
    // half = 127.5 centres the kernel. t is the distance in input samples, and r runs from -1 to 1
    // across the window. The 9.0 is the Kaiser shape parameter in bessel0(9·√(1−r²)) / bessel0(9).
    const double half = (kTaps * kPhases - 1) / 2.0;
    for (int i = 0; i < kTaps * kPhases; ++i) {
      double t = (i - half) / kPhases, r = (i - half) / half;
      double sinc = t == 0 ? 1.0 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
      k[i] = sinc * bessel0(9.0 * std::sqrt(std::max(0.0, 1 - r * r))) / bessel0(9.0);
    }
    return k;
  }();
  // The result starts at the sample peak, so it is never below it. The first 64 samples count only
  // through that sample peak.
  double peak = Peak(x);
  for (size_t n = kTaps; n < x.size(); ++n) {
    for (int p = 0; p < kPhases; ++p) {
      double acc = 0;
      for (int t = 0; t < kTaps; ++t) acc += kernel[t * kPhases + p] * x[n - t];
      peak = std::max(peak, std::fabs(acc));
    }
  }
  return peak;
}

// Envelope of a tone: I/Q demodulation averaged over a period and a half
// period (together they null the 2f term).
std::vector<double> ToneEnvelope(const std::vector<float>& x, double hz) {
  auto average = [](const std::vector<double>& v, size_t len) {
    std::vector<double> out(v.size());
    double sum = 0;
    for (size_t n = 0; n < v.size(); ++n) {
      // A running sum gives a moving average over len samples. For the first len samples it still
      // divides by len, so the envelope ramps up from zero.
      sum += v[n] - (n >= len ? v[n - len] : 0.0);
      out[n] = sum / double(len);
    }
    return out;
  };
  // Multiplying by cos and sin moves the tone to 0 Hz plus a component at twice its frequency.
  // Each product carries half the amplitude, hence the factor 2 below.
  std::vector<double> i(x.size()), q(x.size());
  for (size_t n = 0; n < x.size(); ++n) {
    i[n] = x[n] * std::cos(2 * std::numbers::pi * hz * double(n) / kRate);
    q[n] = x[n] * std::sin(2 * std::numbers::pi * hz * double(n) / kRate);
  }
  // For 1000 Hz the period is 48 samples and half is 24. The max with 1 keeps half nonzero for
  // very short periods.
  size_t period = static_cast<size_t>(std::lround(kRate / hz)),
         half = std::max<size_t>(1, period / 2);
  i = average(average(i, period), half);
  q = average(average(q, period), half);
  std::vector<double> env(x.size());
  for (size_t n = 0; n < x.size(); ++n) env[n] = 2 * std::hypot(i[n], q[n]);
  return env;
}

// One bad sample in the left input: it plays as silence, every output sample
// stays finite (and within the ceiling with the limiter on), the chain sounds
// as before 10 ms later, the right channel does not hear it, and the host can
// read that it happened.
TEST(EngineDsp, ABadInputSampleIsSilenceAndLeavesNoTrace) {
  struct Case {
    const char* name;
    float value;
    bool limiter;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {{"NaN", std::numeric_limits<float>::quiet_NaN(), true},
                        {"+Inf", inf, true},
                        {"-Inf", -inf, true},
                        {"1e30", 1e30f, true},
                        {"NaN, limiter off", std::numeric_limits<float>::quiet_NaN(), false},
                        {"+Inf, limiter off", inf, false},
                        {"1e30, limiter off", 1e30f, false}};
  std::vector<float> program = Make(Sine(1000, -20), 0.4);
  std::vector<float> noise = Make(Noise(-40, 3), 0.4);
  // The tone and noise are summed once and shared by every case.
  for (size_t n = 0; n < program.size(); ++n) program[n] += noise[n];
  // 9600 is 75 whole chunks, so the bad sample sits at offset 77 of chunk 75.
  const size_t at = 9600 + 77;  // inside a chunk
  const double ceiling = Amp(-1.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Each case gets a fresh pair: clean processes the untouched program and hit the copy with one
    // bad sample. Both use the temp folder under different names.
    EngineInstance clean(dir.str(), "clean", kFrames), hit(dir.str(), "hit", kFrames);
    if (!c.limiter) {
      SetSettings(clean, {{"limiter", {{"on", false}}}});
      SetSettings(hit, {{"limiter", {{"on", false}}}});
    }
    Stereo in{program, program};
    Stereo reference = RunStereo(clean, in);
    in.left[at] = c.value;
    Stereo out = RunStereo(hit, in);
    for (size_t n = 0; n < out.left.size(); ++n) {
      ASSERT_TRUE(std::isfinite(out.left[n]) && std::isfinite(out.right[n])) << "sample " << n;
      if (c.limiter) {
        // With the limiter on, the left output stays within the -1 dB ceiling, about 0.891.
        ASSERT_LE(std::fabs(out.left[n]), ceiling + 1e-6) << "sample " << n;
      }
    }
    double level = Rms(reference.left), worst_left = 0, worst_right = 0;
    // The left channel is checked only from 10 ms (480 samples) after the bad sample reaches the
    // output; the right channel is checked everywhere.
    size_t settled = at + Lib().GetEstimatedDelay(hit.get()) + 480;
    for (size_t n = 0; n < out.left.size(); ++n) {
      worst_right = std::max(worst_right, double(std::fabs(out.right[n] - reference.right[n])));
      if (n >= settled)
        worst_left = std::max(worst_left, double(std::fabs(out.left[n] - reference.left[n])));
    }
    // Differences must stay 60 dB under the reference RMS.
    EXPECT_LT(Db(worst_left / level), -60.0) << "left 10 ms after the bad sample";
    EXPECT_LT(Db(worst_right / level), -60.0) << "right channel";
    // The count is exact: one bad sample in hit, none in clean.
    EXPECT_EQ(MetadataValue(hit, "bad_input_samples"), "1");
    EXPECT_EQ(MetadataValue(clean, "bad_input_samples"), "0");
  }
}

// The audio entry may not log: the update activity reports the count.
std::mutex g_log_mu;
// The logger callback may run on another thread, so warnings are appended under g_log_mu and the
// condition variable wakes the waiting test.
std::condition_variable g_log_cv;
std::vector<std::string> g_warnings;
void CollectWarning(int severity, const char* text) {
  if (severity != TREL_LOG_WARN) return;
  {
    std::lock_guard lock(g_log_mu);
    g_warnings.emplace_back(text);
  }
  g_log_cv.notify_all();
}

TEST(EngineDsp, BadInputSamplesAreReportedInTheLog) {
  const Library& L = Lib();
  L.SetLoggerCallback(CollectWarning);
  L.SetLogSeverity(TREL_LOG_WARN);
  {
    TempDir dir;
    EngineInstance inst(dir.str(), "report", kFrames);
    // StartUpdateThread runs on its own std::thread and is joined after StopUpdateThread, so its
    // reports arrive while the test waits.
    std::thread update([&] { L.StartUpdateThread(inst.get(), 0); });
    // Audio is processed only once the update side reports ready, where 0 means success within the
    // 3000 timeout.
    ASSERT_EQ(L.WaitUpdateThreadReady(inst.get(), 3000), 0);
    std::vector<float> x = Make(Sine(440, -20), 0.1);
    // Bad samples sit at 5, 300 and 301. Both channels get x, so there are six in all.
    x[5] = x[300] = std::numeric_limits<float>::quiet_NaN();
    x[301] = std::numeric_limits<float>::infinity();
    RunStereo(inst, {x, x});
    std::unique_lock lock(g_log_mu);
    // Waits up to 10 s for any warning containing "bad samples", rechecking on every notify.
    bool reported = g_log_cv.wait_for(lock, std::chrono::seconds(10), [] {
      for (const auto& w : g_warnings)
        if (w.find("bad samples") != std::string::npos) return true;
      return false;
    });
    // The lock is released before stopping, so a callback still running on the update thread can
    // finish appending.
    lock.unlock();
    L.StopUpdateThread(inst.get());
    update.join();
    ASSERT_TRUE(reported);
    // Relocks before reading g_warnings, since CollectWarning writes it.
    std::lock_guard relock(g_log_mu);
    bool six = false;  // three in each channel
    for (const auto& w : g_warnings)
      six = six || w.find("input: 6 bad samples") != std::string::npos;
    EXPECT_TRUE(six);
  }
  // Unsets the callback so later tests do not write into g_warnings.
  L.SetLoggerCallback(nullptr);
}

// Whole chunks of NaN and infinity: the meters and the sound come back.
TEST(EngineDsp, ChunksOfBadSamplesLeaveTheInstanceWorking) {
  TempDir dir;
  EngineInstance inst(dir.str(), "burst", kFrames);
  std::vector<float> tone = Make(Sine(1000, -20), 0.6);
  Stereo in{tone, tone};
  // There are 384 bad samples per channel starting at 4800, which is 37.5 chunks in, so the run
  // starts mid-chunk and spans four chunks.
  for (size_t n = 4800; n < 4800 + 3 * kFrames; ++n) {
    in.left[n] = std::numeric_limits<float>::quiet_NaN();
    // The right channel alternates +Inf with -1e30, a finite value that still counts as bad. The
    // expected total, 6 × 128 = 768, is 384 per channel.
    in.right[n] = n % 2 ? std::numeric_limits<float>::infinity() : -1e30f;
  }
  Stereo out = RunStereo(inst, in);
  for (size_t n = 0; n < out.left.size(); ++n)
    ASSERT_TRUE(std::isfinite(out.left[n]) && std::isfinite(out.right[n])) << "sample " << n;
  // The last 9600 samples (0.2 s) are compared by RMS, which a steady tone allows without aligning
  // for latency.
  size_t tail = out.left.size() - 9600;
  std::vector<float> end_in(tone.begin() + static_cast<long>(tail), tone.end());
  std::vector<float> end_out(out.left.begin() + static_cast<long>(tail), out.left.end());
  EXPECT_GT(Db(Rms(end_out) / Rms(end_in)), -3.0) << "the sound is back";
  json vu = inst.Send({{"get", {{"vu", nullptr}}}})["get"]["vu"];
  // The peak meter reads the tone's -20 dB again, so the bad chunks left no stuck value.
  EXPECT_NEAR(vu["in"]["vu"]["pk"].get<double>(), -20.0, 0.2);
  EXPECT_GT(vu["in"]["vu"]["vu"].get<double>(), -30.0);
  EXPECT_EQ(MetadataValue(inst, "bad_input_samples"), std::to_string(6 * kFrames));
}

// The limiter bounds the true peak (4x oversampled), not only the samples:
// tones near half the sample rate and square waves carry peaks between
// samples well above their highest sample.
TEST(EngineDsp, LimiterBoundsTheTruePeak) {
  struct Case {
    const char* name;
    Signal signal;
  };
  // The square wave is +Amp(db) for the first half of each cycle and -Amp(db) for the second.
  auto square = [](double hz, double db) -> Signal {
    return [=](int64_t n) {
      return static_cast<float>(std::fmod(hz * double(n) / kRate, 1.0) < 0.5 ? Amp(db) : -Amp(db));
    };
  };
  auto sine_at = [](double hz, double db, double phase) -> Signal {
    return [=](int64_t n) {
      return static_cast<float>(Amp(db) * std::sin(2 * std::numbers::pi * hz * n / kRate + phase));
    };
  };
  // At 12 kHz, a quarter of 48 kHz, with a π/4 phase, every sample lands at ±0.707 of the
  // amplitude. The true peak is therefore 3 dB above the highest sample.
  const Case cases[] = {
      {"12 kHz between its samples", sine_at(12000, 0, std::numbers::pi / 4)},
      {"12 kHz +12 dB", sine_at(12000, 12, std::numbers::pi / 4)},
      {"19 kHz", sine_at(19001.7, 6, 0)},
      {"997 Hz square", square(997, 0)},
      {"7 kHz square +12 dB", square(7000, 12)},
      {"pink noise +12 dB", Pink(12, 5)},
  };
  const double ceiling = Amp(-1.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    EngineInstance inst(dir.str(), "limit", kFrames);
    std::vector<float> x = Make(c.signal, 0.5);
    Stereo out = RunStereo(inst, {x, x});
    EXPECT_LE(Peak(out.left), ceiling + 1e-6);
    // The true peak may exceed the ceiling by at most 0.2 dB.
    EXPECT_LE(Db(TruePeak(out.left) / ceiling), 0.2);
  }
}

// Lowering the ceiling on loud material: the samples already limited under
// the old ceiling leave first, then the new ceiling holds, true peak too.
TEST(EngineDsp, LoweredCeilingHoldsAfterTheLatency) {
  TempDir dir;
  EngineInstance inst(dir.str(), "ceiling", kFrames);
  // Amp(6) is about 2, so the first pass keeps the limiter working under the old ceiling.
  std::vector<float> x = Make(Sine(3001.3, 6), 0.3);
  RunStereo(inst, {x, x});
  SetSettings(inst, {{"limiter", {{"ceiling", -7.0}}}});
  Stereo out = RunStereo(inst, {x, x});
  uint32_t delay = Lib().GetEstimatedDelay(inst.get());
  // The first `delay` output samples were limited before the change, so they only need to stay
  // under -1 dB. Everything after must meet -7 dB, in samples and in true peak.
  std::vector<float> after(out.left.begin() + delay, out.left.end());
  EXPECT_LE(Peak(std::vector<float>(out.left.begin(), out.left.begin() + delay)), Amp(-1) + 1e-6);
  EXPECT_LE(Peak(after), Amp(-7) + 1e-6);
  EXPECT_LE(Db(TruePeak(after) / Amp(-7)), 0.2);
}

// A tone on a crossover is split half and half between two bands; each
// band's detector reaches past the crossover, so 5 dB over the threshold it
// passes whole.
TEST(EngineDsp, GatePassesTonesOnAndBetweenTheCrossovers) {
  for (double hz : {125.0, 250.0, 400.0, 1000.0, 3000.0, 4500.0, 8000.0}) {
    SCOPED_TRACE(hz);
    TempDir dir;
    Runner r(dir.str());
    r.Set(kOnlyGate);
    // With threshold -55 and the tone at -50, the tone sits 5 dB over in whichever bands carry it.
    r.Set({{"bandgate", {{"threshold", {-55, -55, -55}}, {"range", {20, 20, 20}}}}});
    std::vector<float> out = r.Run(Sine(hz, -50), 0.6);
    // Measures the second half of the output against the input shifted back by the latency; both
    // slices have the same length.
    size_t from = out.size() / 2, delay = r.Delay();
    std::vector<float> in(r.input().begin() + static_cast<long>(from - delay),
                          r.input().end() - static_cast<long>(delay));
    std::vector<float> tail(out.begin() + static_cast<long>(from), out.end());
    EXPECT_NEAR(Db(Rms(tail) / Rms(in)), 0.0, 1.0);
  }
}

// Switching operate off and on again: the processed and the dry signal are
// in phase during each fade, so no frequency dips (nor bumps) by over 1 dB.
TEST(EngineDsp, BypassSwitchingNeitherDipsNorBumps) {
  for (double hz : {100.0, 230.0, 630.0, 2800.0, 8000.0}) {
    SCOPED_TRACE(hz);
    TempDir dir;
    EngineInstance inst(dir.str(), "switch", kFrames);
    std::vector<float> x = Make(Sine(hz, -20), 1.0);
    std::vector<float> out;
    // 19200 and 38400 are multiples of 128, so each settings change lands on a chunk boundary, 0.4
    // s and 0.8 s in.
    const size_t off_at = 19200, on_at = 38400;
    for (size_t at = 0; at < x.size(); at += kFrames) {
      if (at == off_at) SetSettings(inst, {{"general", {{"operate", false}}}});
      if (at == on_at) SetSettings(inst, {{"general", {{"operate", true}}}});
      std::vector<float> chunk(x.begin() + static_cast<long>(at),
                               x.begin() + static_cast<long>(at + kFrames));
      Stereo o = RunStereo(inst, {chunk, chunk});
      out.insert(out.end(), o.left.begin(), o.left.end());
    }
    std::vector<double> env = ToneEnvelope(out, hz);
    size_t delay = Lib().GetEstimatedDelay(inst.get());
    for (size_t at : {off_at, on_at}) {
      // The window covers 7200 samples (150 ms) from where the switch reaches the output, plus 1.5
      // periods for the envelope's averaging. The levels just before it and 480 samples after it
      // serve as the references.
      size_t start = at + delay, end = start + 7200 + static_cast<size_t>(1.5 * kRate / hz);
      double before = env[start - 1], after = env[end + 480];
      auto [lo, hi] = std::minmax_element(env.begin() + static_cast<long>(start),
                                          env.begin() + static_cast<long>(end));
      // The envelope may not dip more than 1 dB below the lower of the two steady levels, nor rise
      // more than 1 dB above the higher.
      EXPECT_GT(Db(*lo / std::min(before, after)), -1.0) << "switch at " << at;
      EXPECT_LT(Db(*hi / std::max(before, after)), 1.0) << "switch at " << at;
    }
  }
}

// The compressor's meter shows the applied reduction, floored at -100 dB
// like every meter, however hard it works.
TEST(EngineDsp, CompressorMeterIsFlooredAtMinus100) {
  TempDir dir;
  Runner r(dir.str());
  // 24 dB of input gain on a ±100 sine drives every band far past its -60 threshold. The sine
  // steps 0.13 rad per sample, about 993 Hz.
  r.Set({{"general", {{"input_gain", 24}}},
         {"bandprocess", {{"threshold", {-60, -60, -60}}, {"ratio", {20, 20, 20}}}}});
  r.Run([](int64_t n) { return static_cast<float>(100.0 * std::sin(0.13 * double(n))); }, 0.3);
  json vu = r.Vu();
  for (int b = 0; b < 3; ++b) {
    EXPECT_GE(vu["bandprocess"]["gain"]["pk"][b].get<double>(), -100.0) << b;
    EXPECT_GE(vu["bandprocess"]["gain"]["hold"][b].get<double>(), -100.0) << b;
  }
  // Band 1 still shows over 60 dB of reduction, so the floor is not hiding an ordinary reading.
  EXPECT_LT(vu["bandprocess"]["gain"]["pk"][1].get<double>(), -60.0);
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
      // Each audio thread feeds a constant chunk, with opposite polarity on the right, as fast as
      // it can until stop is set.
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
      // StopAndJoin's destructor sets stop and joins both threads on every exit from this scope,
      // including an exception thrown by Send.
      struct StopAndJoin {
        std::atomic<bool>& flag;
        std::thread &first, &second;
        ~StopAndJoin() {
          flag = true;
          first.join();
          second.join();
        }
      } joiner{stop, ta, tb};
      // The control loop alternates instances, stops early after 10 failures, and records failures
      // instead of asserting.
      for (int i = 0; i < 300 && failures.size() < 10; ++i) {
        const EngineInstance& inst = i % 2 ? a : b;
        // The ceiling -(i % 10) steps from 0 to -9 dB, and dominate is switched off on every third
        // step.
        json set = inst.Send(
            {{"set",
              {{"settings",
                {{"dominate", {{"on", i % 3 != 0}}}, {"limiter", {{"ceiling", -(i % 10)}}}}}}}});
        if (set.contains("ERROR")) failures.push_back(set.dump());
        json vu = inst.Send({{"get", {{"vu", nullptr}}}});
        if (!vu["get"]["vu"]["out"]["vu"]["pk"].is_number()) failures.push_back(vu.dump());
        // Every 50 steps a preset is loaded by name: steps 50, 150 and 250 load one, steps 0, 100
        // and 200 the other.
        if (i % 50 == 0) inst.Send({{"load", i % 100 ? "Noisy Room" : "M&F - Natural"}});
      }
    }
    // gtest evaluates the streamed message only when the check fails, so front() runs only when
    // failures is nonempty.
    EXPECT_TRUE(failures.empty()) << failures.front();
  }
  // The instances' scope has ended, so the bus is freed only after both are destroyed.
  L.FreeBus(bus);
}

}  // namespace
}  // namespace engine_test
