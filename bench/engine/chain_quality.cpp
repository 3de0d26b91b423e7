// Measures the voice chain the way a broadcast engineer would, on synthetic
// signals at 48 kHz with the factory preset "M&F - Natural", and prints every
// figure with PASS or FAIL: recovery from bad input samples, the limiter's
// true peak, the band gate (tones near the threshold, noise near the
// threshold, opening splatter), the compressor's timing and static curve,
// bypass/operate switching, transparency with the stages off, and the cost
// per frame against a plain copy in the same run. The engine is the real
// library loaded with dlopen, as the host loads it.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "trel/abi/processing_library.h"

namespace {

using nlohmann::json;
using Samples = std::vector<float>;

// Every generator, analysis and frames-to-time conversion assumes 48 kHz; main sets
// HALDRIN_SAMPLE_RATE to the same value so the engine runs at this rate.
constexpr double kRate = 48000.0;
constexpr double kPi = std::numbers::pi;
// Each Engine loads this preset as soon as it is built, so every measurement starts from it before
// any Set changes stages.
constexpr const char* kPreset = "M&F - Natural";

// One function pointer per entry that TREL_PROCESSING_LIBRARY_ENTRIES lists, all null until main
// binds them with dlsym; no Engine may be created before that binding.
struct Lib {
#define BENCH_MEMBER(result, name, args) trel_pl_##name##_fn name = nullptr;
  TREL_PROCESSING_LIBRARY_ENTRIES(BENCH_MEMBER)
#undef BENCH_MEMBER
};
// The single table that every helper calls through; main fills it once.
Lib L;
// Per-process folder handed to every instance at creation; main creates it before any measurement
// and removes it at the end.
std::filesystem::path g_folder;
// Counts FAIL lines; main prints the total and exits with status 1 when it is nonzero.
int g_failures = 0;

// The gain is clamped to 1e-30 first, so zero or a negative ratio reads as -600 dB instead of -inf
// or NaN.
double Db(double gain) { return 20.0 * std::log10(std::max(gain, 1e-30)); }
// Inverse of Db: -20 dB gives 0.1 and -1 dB about 0.891, the preset's ceiling.
double Amp(double db) { return std::pow(10.0, db / 20.0); }

// Pads the label to 62 columns and the figure to 34 so the verdicts line up in one column.
void Report(const char* what, const std::string& figure, bool pass) {
  std::printf("%-62s %-34s %s\n", what, figure.c_str(), pass ? "PASS" : "FAIL");
  if (!pass) ++g_failures;
}
// Takes up to three numbers; printf-style formatting ignores the extra zero arguments when the
// format uses fewer. Output longer than 127 characters is cut off.
std::string Fmt(const char* format, double a, double b = 0, double c = 0) {
  char text[128];
  std::snprintf(text, sizeof text, format, a, b, c);
  return text;
}

// One engine instance with its command client, fed stereo chunk by chunk.
class Engine {
 public:
  // A static counter gives every instance its own state file name (measure1, measure2, ...), so
  // instances alive at the same time, such as ref and bad below, never share one. The client is
  // created only after the instance exists, and the preset is loaded through it; a failed creation
  // ends the whole run with status 2.
  explicit Engine(uint32_t frames = 128) : frames_(frames) {
    static int counter = 0;
    trel_parameters* p = L.NewParameters();
    std::string name = "measure" + std::to_string(++counter);
    L.SetParameter(p, "STATE_FILENAME", name.c_str());
    L.SetParameter(p, "FILE_MODE", "1");  // never writes its state
    inst_ = L.InitProcess3(g_folder.c_str(), p, frames);
    L.FreeParameters(p);
    if (inst_ == nullptr) {
      std::fprintf(stderr, "cannot create an instance with %u frames\n", frames);
      std::exit(2);
    }
    client_ = L.NewClient(inst_);
    Send({{"load", kPreset}});
  }
  // Tears down in reverse order of creation: the client before the instance it belongs to.
  ~Engine() {
    L.DeleteClient(client_);
    L.ExitProcess(inst_);
  }
  // Copying is removed because two copies would delete the same client and instance twice.
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Serialises the request, hands it to the library and parses the answer with exceptions off, so
  // a malformed answer yields a discarded json value instead of throwing. The answer buffer is
  // released with the library's own free function once parsed; the changed flag is not used.
  json Send(const json& request) {
    int changed = 0;
    char* answer = L.ProcessJson(client_, request.dump().c_str(), &changed);
    json j = json::parse(answer, nullptr, false);
    L.FreeJsonAnswer(answer);
    return j;
  }
  // Wraps a partial settings tree as {"set":{"settings":...}}.
  void Set(const json& settings) { Send({{"set", {{"settings", settings}}}}); }
  // Returns the meter block; the measurements read its bandgate and bandprocess parts.
  json Vu() { return Send({{"get", {{"vu", nullptr}}}})["get"]["vu"]; }
  uint32_t Delay() { return L.GetEstimatedDelay(inst_); }
  uint32_t frames() const { return frames_; }
  // The library returns a null-terminated list of alternating key and value strings; the loop
  // steps two at a time, stops at the first null, and a key found more than once keeps its last
  // value. A missing key gives an empty string.
  std::string Metadata(const std::string& key) {
    std::string value;
    char** infos = L.GetMetadataInfos(inst_);
    for (char** p = infos; p != nullptr && p[0] != nullptr && p[1] != nullptr; p += 2)
      if (key == p[0]) value = p[1];
    if (infos != nullptr) L.FreeMetadataInfos(infos);
    return value;
  }

  // Processes whole chunks of `left`/`right` (same length, a multiple of the
  // chunk); `each_chunk` runs after every chunk with its index.
  void Run(const Samples& left, const Samples& right, Samples& out_left, Samples& out_right,
           const std::function<void(size_t)>& each_chunk = nullptr) {
    // Only whole chunks are processed: 1000 samples with 128-frame chunks give n = 896 and the
    // tail is dropped. Signals built with Frames are multiples of 512, so with every chunk size
    // used here nothing is lost.
    size_t n = left.size() / frames_ * frames_;
    out_left.assign(n, 0.0f);
    out_right.assign(n, 0.0f);
    // Each call hands the library pointers into the buffers at the chunk's offset; it processes
    // the chunk size given when the instance was created.
    for (size_t at = 0, chunk = 0; at < n; at += frames_, ++chunk) {
      const float* ins[] = {left.data() + at, right.data() + at};
      float* outs[] = {out_left.data() + at, out_right.data() + at};
      L.ProcessAudio_Planar(inst_, ins, outs);
      // The callback runs after the chunk, so a meter read describes the chunk just processed and
      // a setting changed here takes effect from the next chunk.
      if (each_chunk) each_chunk(chunk);
    }
  }
  // Feeds the same signal to both channels and returns only the left output.
  Samples RunMono(const Samples& x, const std::function<void(size_t)>& each_chunk = nullptr) {
    Samples ol, orr;
    Run(x, x, ol, orr, each_chunk);
    return ol;
  }
  trel_instance* get() { return inst_; }

 private:
  uint32_t frames_;
  trel_instance* inst_ = nullptr;
  trel_client* client_ = nullptr;
};

// Settings trees that only switch stages off; sent after the preset is loaded, they leave the
// remaining stage as the preset set it.
const json kOnlyGate = {
    {"deesser", {{"on", false}}}, {"bandprocess", {{"on", false}}}, {"limiter", {{"on", false}}}};
const json kOnlyCompressor = {
    {"deesser", {{"on", false}}}, {"bandgate", {{"on", false}}}, {"limiter", {{"on", false}}}};
const json kStagesOff = {{"deesser", {{"on", false}}},
                         {"bandgate", {{"on", false}}},
                         {"bandprocess", {{"on", false}}},
                         {"limiter", {{"on", false}}}};

// ---- signals ----

size_t Frames(double seconds) {
  // Rounds up to whole 512-frame chunks: 1.0 s is 48000/512 = 93.75, so 94 chunks or 48128 frames;
  // 0.3 s gives 29 chunks or 14848 frames. 512 is a multiple of every chunk size main allows, so
  // Run never truncates these.
  return static_cast<size_t>(std::ceil(seconds * kRate / 512.0)) * 512;  // whole chunks
}
// Peak amplitude is Amp(db), so -20 dBFS peaks at 0.1; the phase defaults to 0.3 rad.
Samples Sine(double hz, double db, double seconds, double phase = 0.3) {
  Samples x(Frames(seconds));
  for (size_t n = 0; n < x.size(); ++n)
    x[n] = static_cast<float>(Amp(db) * std::sin(2 * kPi * hz * double(n) / kRate + phase));
  return x;
}
// The fractional cycle position, offset by a tenth of a cycle, picks +A in the first half and -A
// in the second; at 1 kHz that is 24 of every 48 samples high.
Samples Square(double hz, double db, double seconds) {
  Samples x(Frames(seconds));
  for (size_t n = 0; n < x.size(); ++n)
    x[n] =
        static_cast<float>(std::fmod(hz * double(n) / kRate + 0.1, 1.0) < 0.5 ? Amp(db) : -Amp(db));
  return x;
}
// Pink noise (Kellet's filter on white noise), scaled to an RMS of `db` dBFS.
Samples Pink(double db, double seconds, unsigned seed = 11) {
  // A fixed seed makes the noise, and so each figure, repeat from run to run.
  std::mt19937 gen(seed);
  std::normal_distribution<double> white(0.0, 1.0);
  Samples x(Frames(seconds));
  // b0 to b5 are one-pole filter states; b6 is set after y[n] so it adds the previous white
  // sample, a one-sample delay.
  double b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0, sum = 0;
  std::vector<double> y(x.size());
  for (size_t n = 0; n < x.size(); ++n) {
    double w = white(gen);
    b0 = 0.99886 * b0 + w * 0.0555179;
    b1 = 0.99332 * b1 + w * 0.0750759;
    b2 = 0.96900 * b2 + w * 0.1538520;
    b3 = 0.86650 * b3 + w * 0.3104856;
    b4 = 0.55000 * b4 + w * 0.5329522;
    b5 = -0.7616 * b5 - w * 0.0168980;
    y[n] = b0 + b1 + b2 + b3 + b4 + b5 + b6 + w * 0.5362;
    b6 = w * 0.115926;
    sum += y[n] * y[n];
  }
  // The scale comes from the RMS of the whole buffer, so the result's RMS is exactly Amp(db): -40
  // dBFS gives RMS 0.01 while its peaks go well above that.
  double scale = Amp(db) / std::sqrt(sum / double(y.size()));
  for (size_t n = 0; n < x.size(); ++n) x[n] = static_cast<float>(y[n] * scale);
  return x;
}
Samples Concat(const std::vector<Samples>& parts) {
  Samples all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// ---- analysis ----

double Rms(const Samples& x, size_t from, size_t to) {
  double s = 0;
  for (size_t i = from; i < to; ++i) s += double(x[i]) * x[i];
  return std::sqrt(s / double(std::max<size_t>(1, to - from)));
}
// Largest absolute sample from `from` to the end.
double Peak(const Samples& x, size_t from = 0) {
  double p = 0;
  for (size_t i = from; i < x.size(); ++i) p = std::max(p, double(std::fabs(x[i])));
  return p;
}

// True peak as a meter reads it: 4x oversampling with a long windowed-sinc
// interpolator (64 taps per phase, Kaiser window), far more exact than the
// limiter's own estimate.
double TruePeak(const Samples& x, size_t from = 0) {
  // The kernel is built once and reused: a 256-point windowed sinc at 4x rate, whose coefficient
  // t*kPhases+p is tap t of interpolation phase p.
  constexpr int kTaps = 64, kPhases = 4;
  static const std::vector<double> kernel = [] {
    std::vector<double> k(kTaps * kPhases);
    // Zeroth-order modified Bessel function by its power series: each term is the previous times
    // (v/2i)^2, 29 terms.
    auto bessel0 = [](double v) {
      double sum = 1, term = 1;
      for (int i = 1; i < 30; ++i) {
        term *= (v / (2 * i)) * (v / (2 * i));
        sum += term;
      }
      return sum;
    };
    // half = 127.5 centres the kernel; beta sets the Kaiser window's shape.
    const double beta = 9.0, half = (kTaps * kPhases - 1) / 2.0;
    for (int i = 0; i < kTaps * kPhases; ++i) {
      double t = (i - half) / kPhases;
      double sinc = t == 0 ? 1.0 : std::sin(kPi * t) / (kPi * t);
      // r runs from -1 to 1 across the kernel, so the window is 1 in the middle and
      // bessel0(0)/bessel0(beta) at both ends.
      double r = (i - half) / half;
      k[i] = sinc * bessel0(beta * std::sqrt(std::max(0.0, 1 - r * r))) / bessel0(beta);
    }
    return k;
  }();
  // Starting from the sample peak keeps the result from ever falling below it, and covers the
  // first kTaps samples that the filter loop skips.
  double peak = Peak(x, from);
  // n starts kTaps after `from` so x[n - t] stays inside the range for all 64 taps.
  for (size_t n = from + kTaps; n < x.size(); ++n) {
    for (int p = 0; p < kPhases; ++p) {
      double acc = 0;
      for (int t = 0; t < kTaps; ++t) acc += kernel[t * kPhases + p] * x[n - t];
      peak = std::max(peak, std::fabs(acc));
    }
  }
  return peak;
}

// Least-squares fit of a sine at `hz` (plus DC) over [from, to): amplitude,
// and the residual's RMS.
std::pair<double, double> FitSine(const Samples& x, double hz, size_t from, size_t to) {
  // The mean is removed first so DC does not enter the fit; the sine and cosine coefficients a and
  // b then come from the 2x2 normal equations solved by Cramer's rule.
  double ss = 0, sc = 0, cc = 0, xs = 0, xc = 0, mean = 0;
  for (size_t n = from; n < to; ++n) mean += x[n];
  mean /= double(to - from);
  for (size_t n = from; n < to; ++n) {
    double s = std::sin(2 * kPi * hz * double(n) / kRate), c = std::cos(2 * kPi * hz * n / kRate);
    ss += s * s;
    sc += s * c;
    cc += c * c;
    xs += (x[n] - mean) * s;
    xc += (x[n] - mean) * c;
  }
  double det = ss * cc - sc * sc;
  // hypot(a, b) is the amplitude whatever the phase; the residual keeps harmonics and noise, which
  // is why it serves as THD+N below.
  double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
  double res = 0;
  for (size_t n = from; n < to; ++n) {
    double e = x[n] - mean - a * std::sin(2 * kPi * hz * double(n) / kRate) -
               b * std::cos(2 * kPi * hz * double(n) / kRate);
    res += e * e;
  }
  return {std::hypot(a, b), std::sqrt(res / double(to - from))};
}

// Amplitude envelope of a tone at `hz`: I/Q demodulation, then a moving
// average over one period and one over half a period (each nulls what the
// other lets through of the 2f term), so a steady tone reads flat and a
// change shows within about 1.5 periods.
std::vector<double> ToneEnvelope(const Samples& x, double hz) {
  // Running mean over the last len values; the first len-1 outputs are still divided by len and so
  // ramp up, which is why env starts at period + half.
  auto average = [](const std::vector<double>& v, size_t len) {
    std::vector<double> out(v.size(), 0.0);
    double sum = 0;
    for (size_t n = 0; n < v.size(); ++n) {
      sum += v[n];
      if (n >= len) sum -= v[n - len];
      out[n] = sum / double(len);
    }
    return out;
  };
  // Multiplying by cos and sin at the tone's frequency moves it to DC plus a component at twice
  // the frequency.
  std::vector<double> i_part(x.size()), q_part(x.size());
  for (size_t n = 0; n < x.size(); ++n) {
    i_part[n] = x[n] * std::cos(2 * kPi * hz * double(n) / kRate);
    q_part[n] = x[n] * std::sin(2 * kPi * hz * double(n) / kRate);
  }
  // At 1 kHz: period 48 and half 24 samples, so the envelope starts at sample 72; both lengths are
  // at least 1 even for very high tones.
  size_t period = std::max<size_t>(1, static_cast<size_t>(std::lround(kRate / hz)));
  size_t half = std::max<size_t>(1, static_cast<size_t>(std::lround(kRate / hz / 2)));
  std::vector<double> i_avg = average(average(i_part, period), half);
  std::vector<double> q_avg = average(average(q_part, period), half);
  std::vector<double> env(x.size(), 0.0);
  // Demodulation leaves half the amplitude at DC (A sin(wt+phi) times cos(wt) averages to A/2 sin
  // phi), hence the factor 2.
  for (size_t n = period + half; n < x.size(); ++n) env[n] = 2.0 * std::hypot(i_avg[n], q_avg[n]);
  return env;
}

// Power spectrum density at `hz` of x[from, from+len) with a 4-term
// Blackman-Harris window (sidelobes -92 dB).
double WindowedDft(const Samples& x, size_t from, size_t len, double hz) {
  // One DFT bin at an arbitrary frequency, not tied to the len-point grid, with the window
  // spanning t = 0 to 1 across the block; it returns the magnitude hypot(re, im), and callers only
  // use ratios of two results.
  double re = 0, im = 0;
  for (size_t n = 0; n < len; ++n) {
    double t = double(n) / double(len - 1);
    double w = 0.35875 - 0.48829 * std::cos(2 * kPi * t) + 0.14128 * std::cos(4 * kPi * t) -
               0.01168 * std::cos(6 * kPi * t);
    double v = w * x[from + n];
    re += v * std::cos(2 * kPi * hz * double(n) / kRate);
    im -= v * std::sin(2 * kPi * hz * double(n) / kRate);
  }
  return std::hypot(re, im);
}

// ---- measurements ----

// A bad sample in the left input: the output stays finite, within the
// ceiling, sounds as before 10 ms later, and the right channel is untouched.
void MeasureBadSamples() {
  // Program is a -20 dBFS sine with pink noise 20 dB under it added sample by sample.
  std::printf("\nbad input samples (preset, 1 kHz at -20 dBFS plus pink noise at -40 dBFS)\n");
  Samples program = Sine(1000, -20, 1.0);
  Samples noise = Pink(-40, 1.0, 5);
  for (size_t i = 0; i < program.size(); ++i) program[i] += noise[i];
  struct Case {
    const char* name;
    float value;
  };
  const Case cases[] = {{"NaN", std::numeric_limits<float>::quiet_NaN()},
                        {"+Inf", std::numeric_limits<float>::infinity()},
                        {"-Inf", -std::numeric_limits<float>::infinity()},
                        {"1e30", 1e30f}};
  // With 128-frame chunks this is 13 frames into chunk 188, away from a chunk boundary.
  const size_t at = 24000 + 77;  // inside a chunk
  for (const Case& c : cases) {
    // Two fresh engines per case with the same preset and chunking, so the clean run is a
    // sample-for-sample reference for the damaged one.
    Engine ref, bad;
    Samples left = program;
    left[at] = c.value;
    Samples rl, rr, bl, br;
    ref.Run(program, program, rl, rr);
    bad.Run(left, program, bl, br);
    // Finiteness and the ceiling are checked over the whole output, including the moment the bad
    // sample comes through.
    bool finite = true, within = true;
    for (size_t i = 0; i < bl.size(); ++i) {
      finite = finite && std::isfinite(bl[i]) && std::isfinite(br[i]);
      within =
          within && std::fabs(bl[i]) <= Amp(-1.0) + 1e-6 && std::fabs(br[i]) <= Amp(-1.0) + 1e-6;
    }
    // Comparison starts one engine delay plus 480 frames (10 ms) after the bad sample.
    size_t settled = at + ref.Delay() + 480;
    double diff = 0, other = 0;
    for (size_t i = settled; i < bl.size(); ++i)
      diff = std::max(diff, double(std::fabs(bl[i] - rl[i])));
    for (size_t i = 0; i < br.size(); ++i)
      other = std::max(other, double(std::fabs(br[i] - rr[i])));
    // Deviation is taken against the clean output's RMS over the same span; -60 dB means the
    // largest difference stays under a thousandth of the program level.
    double reference = Rms(rl, settled, rl.size());
    // One bad sample was injected, so the host-facing counter must read exactly "1".
    std::string counted = bad.Metadata("bad_input_samples");
    std::string what = std::string("bad sample ") + c.name + ": output finite and within ceiling";
    Report(what.c_str(), finite && within ? "yes" : (finite ? "finite, over ceiling" : "no"),
           finite && within);
    what = std::string("bad sample ") + c.name + ": left after 10 ms vs clean run (dB)";
    Report(what.c_str(), Fmt("%.1f dB", Db(diff / reference)), Db(diff / reference) < -60);
    // The detectors are stereo-linked: the left channel's moment of silence
    // may move the right channel's gain by a hair, nothing audible.
    what = std::string("bad sample ") + c.name + ": right channel vs clean run (dB)";
    double right = Db(other / Rms(rr, 0, rr.size()));
    Report(what.c_str(), Fmt("%.1f dB", right), right < -60);
    what = std::string("bad sample ") + c.name + ": counted for the host (metadata)";
    Report(what.c_str(), counted.empty() ? "not shown" : counted, counted == "1");
  }
}

// True peak of the output (4x oversampled) against the ceiling of the preset.
void MeasureLimiter() {
  std::printf("\nlimiter true peak (preset, ceiling -1 dBFS, levels -30 to +12 dBFS)\n");
  const double ceiling = Amp(-1.0);
  std::vector<double> levels;
  // Eight levels in 6 dB steps: -30, -24, ..., +12 dBFS.
  for (double db = -30; db <= 12; db += 6) levels.push_back(db);
  struct Family {
    const char* name;
    std::vector<std::pair<std::string, std::function<Samples(double)>>> signals;
  };
  std::vector<Family> families(3);
  families[0].name = "sines 100 Hz-20 kHz";
  // slightly off round frequencies, so every phase against the sampling occurs
  for (double hz : {100.0, 1000.0, 3000.0, 5000.0, 8000.0, 9600.0, 12000.0, 14000.0, 16000.0,
                    18000.0, 19000.0, 20000.0})
    families[0].signals.push_back(
        {Fmt("%.0f Hz", hz), [hz](double db) { return Sine(hz + 1.7, db, 0.3); }});
  families[1].name = "square waves";
  for (double hz : {100.0, 1000.0, 3000.0, 7000.0})
    families[1].signals.push_back(
        {Fmt("%.0f Hz square", hz), [hz](double db) { return Square(hz, db, 0.3); }});
  families[2].name = "pink noise";
  families[2].signals.push_back({"pink", [](double db) { return Pink(db, 0.6, 3); }});
  double worst_sample = 0;
  for (const Family& f : families) {
    double worst = 0;
    std::string where;
    for (const auto& [name, make] : f.signals) {
      // Each signal gets a fresh engine and its eight levels concatenated in rising order (0.3 s
      // each, 0.6 s for pink), so one run climbs from well under the ceiling to 13 dB over it.
      Engine e;
      std::vector<Samples> parts;
      for (double db : levels) parts.push_back(make(db));
      Samples out = e.RunMono(Concat(parts));
      // True peak sets each family's figure; the sample peak is gathered across all families for
      // the final check.
      double tp = TruePeak(out), sp = Peak(out);
      worst_sample = std::max(worst_sample, sp);
      if (tp > worst) {
        worst = tp;
        where = name;
      }
    }
    std::string what = std::string("limiter: true peak over the ceiling, ") + f.name;
    // True peak may exceed the ceiling by up to 0.2 dB, while the sample peak below must not
    // exceed it beyond a 1e-6 relative margin.
    Report(what.c_str(), Fmt("%+.2f dB", Db(worst / ceiling)) + " (" + where + ")",
           Db(worst / ceiling) <= 0.2);
  }
  Report("limiter: highest output sample against the ceiling",
         Fmt("%+.3f dB", Db(worst_sample / ceiling)), worst_sample <= ceiling * (1 + 1e-6));
}

// Each band's gate: steady tones 5 dB above the threshold of every band that
// carries them (within an octave of a crossover) pass unchanged; pink noise
// just under the threshold does not make it flutter; opening does not splatter.
void MeasureGate() {
  std::printf(
      "\nband gate (preset thresholds -55/-55/-60 dB, crossovers 250/3000 Hz, only the gate on)\n");
  const double thresholds[3] = {-55, -55, -60};
  double worst = 0, worst_hz = 0;
  for (double hz : {60.0,   80.0,   100.0,  125.0,  160.0,  200.0,  250.0,  315.0,
                    400.0,  500.0,  630.0,  800.0,  1000.0, 1250.0, 1600.0, 2000.0,
                    2500.0, 3000.0, 3150.0, 4000.0, 5000.0, 6300.0, 8000.0, 10000.0}) {
    double level = -1e9;
    // Band ranges reach an octave past each crossover: 250 Hz gives 125 to 500 Hz and 3000 Hz
    // gives 1500 to 6000 Hz. The level is 5 dB over the highest threshold among bands that include
    // the tone: 200 Hz sits in bands 0 and 1, both -55, so -50 dBFS; 8000 Hz is only in band 2, so
    // -55 dBFS.
    const double lo[3] = {0, 125, 1500}, hi[3] = {500, 6000, 1e9};
    for (int b = 0; b < 3; ++b)
      if (hz >= lo[b] && hz <= hi[b]) level = std::max(level, thresholds[b] + 5);
    Engine e;
    e.Set(kOnlyGate);
    Samples in = Sine(hz, level, 1.0);
    Samples out = e.RunMono(in);
    // Only the second half is measured so the gate has settled; the input window is shifted back
    // by the delay to line up with the output.
    size_t from = in.size() / 2;
    double gain = Db(Rms(out, from, out.size()) / Rms(in, from - e.Delay(), in.size() - e.Delay()));
    // Keeps the largest deviation in either direction, with its sign.
    if (std::fabs(gain) > std::fabs(worst)) {
      worst = gain;
      worst_hz = hz;
    }
  }
  Report("gate: tones 60 Hz-10 kHz 5 dB over the threshold, worst gain",
         Fmt("%+.2f dB at %.0f Hz", worst, worst_hz), std::fabs(worst) <= 1.0);

  // Noise steps from 14 dB under the -55 dB threshold up to it in 1 dB steps, each with its own
  // seed; the starting levels are only printed if no band ever closes.
  double worst_rate = 0, worst_level = -59, wider_rate = 0, wider_level = -69;
  for (double below = 14; below >= 0; below -= 1) {
    Engine e;
    e.Set(kOnlyGate);
    const double seconds = 10.0;
    Samples in = Pink(-55 - below, seconds, 17 + static_cast<unsigned>(below));
    // Each band starts counted as gated; a close is a change from open to gated between
    // consecutive chunk readings, read every 128 frames (about 2.7 ms).
    std::array<bool, 3> gated{true, true, true};
    std::array<int, 3> closes{}, open_chunks{};
    size_t chunks = 0;
    e.RunMono(in, [&](size_t) {
      json g = e.Vu()["bandgate"]["gated"];
      ++chunks;
      for (int b = 0; b < 3; ++b) {
        bool now = g[b].get<bool>();
        if (now && !gated[b]) ++closes[b];
        if (!now) ++open_chunks[b];
        gated[b] = now;
      }
    });
    std::printf("  pink noise at %.0f dBFS: open %.0f/%.0f/%.0f %% of the time, closes %d/%d/%d\n",
                -55 - below, 100.0 * open_chunks[0] / chunks, 100.0 * open_chunks[1] / chunks,
                100.0 * open_chunks[2] / chunks, closes[0], closes[1], closes[2]);
    for (int b = 0; b < 3; ++b) {
      // Closes per second over the nominal 10 s; the run is rounded up to 480256 frames, a little
      // longer.
      double rate = closes[b] / seconds;
      // The pass figure only looks at noise within 4 dB under the threshold (-59 to -55 dBFS); the
      // wider figure covers all 15 levels and is only printed.
      if (below <= 4 && rate > worst_rate) {
        worst_rate = rate;
        worst_level = -55 - below;
      }
      if (rate > wider_rate) {
        wider_rate = rate;
        wider_level = -55 - below;
      }
    }
  }
  std::printf("  (threshold -14..0 dB: at most %.1f closes per second, noise at %.0f dBFS)\n",
              wider_rate, wider_level);
  Report("gate: pink noise at threshold -4..0 dB, open/close per second",
         Fmt("%.1f /s (noise at %.0f dBFS)", worst_rate, worst_level), worst_rate <= 1.0);

  // A 1 kHz tone rising smoothly (50 ms) from 20 dB under to 10 dB over the
  // threshold: the spectrum of the output around the opening, 1 kHz or more
  // away from the tone, against the tone.
  Engine e;
  e.Set(kOnlyGate);
  // Input sits at -75 dBFS (20 dB under -55) until frame 24000, then a raised cosine over 2400
  // frames (50 ms) lifts it to -45 dBFS (10 dB over).
  Samples in(Frames(1.0));
  const size_t rise = 24000, rise_len = 2400;
  for (size_t n = 0; n < in.size(); ++n) {
    double r = n < rise               ? 0
               : n >= rise + rise_len ? 1
                                      : 0.5 - 0.5 * std::cos(kPi * (n - rise) / rise_len);
    double db = -75 + 30 * r;
    in[n] = static_cast<float>(Amp(db) * std::sin(2 * kPi * 1000 * double(n) / kRate));
  }
  size_t opened = 0;
  bool was_gated = true;
  // Records the end of the first chunk in which band 1, the one holding 1 kHz, reads open; opened
  // stays 0 if it never opens, which fails the figure.
  Samples out = e.RunMono(in, [&](size_t chunk) {
    bool now = e.Vu()["bandgate"]["gated"][1].get<bool>();
    if (was_gated && !now && opened == 0) opened = (chunk + 1) * e.frames();
    was_gated = now;
  });
  const size_t len = 4096;
  // A 4096-frame window centred on the opening, clamped to the signal's start.
  size_t from = opened > len / 2 ? opened - len / 2 : 0;
  double carrier = 0, splatter = 0;
  // The carrier is the highest reading from 900 to 1100 Hz in 5 Hz steps, wherever the tone's peak
  // lands between steps.
  for (double hz = 900; hz <= 1100; hz += 5)
    carrier = std::max(carrier, WindowedDft(out, from, len, hz));
  // 11.71875 Hz is 48000/4096, the bin spacing of this window; everything within 500 Hz of the
  // tone is skipped.
  for (double hz = 20; hz <= 20000; hz += 11.71875)
    if (std::fabs(hz - 1000) >= 500) splatter = std::max(splatter, WindowedDft(out, from, len, hz));
  Report("gate: opening splatter >= 500 Hz from a 1 kHz tone (dBc)",
         Fmt("%.1f dBc", Db(splatter / carrier)), opened != 0 && Db(splatter / carrier) < -60);
}

// The compressor's gain meter read every 16 frames while a tone in the
// middle of each band steps 20 dB over the threshold and back.
void MeasureCompressor() {
  std::printf(
      "\ncompressor (preset: attack 5 ms, release 120 ms, thresholds -24/-22/-26, ratios "
      "2.5/3/2.5)\n");
  // The middle band's 866 Hz is the geometric mean of the 250 and 3000 Hz crossovers.
  const double middle[3] = {125, 866, 6000};
  const double thresholds[3] = {-24, -22, -26}, ratios[3] = {2.5, 3, 2.5};
  const double attack_ms = 5, release_ms = 120;
  double worst_attack = 0, worst_release = 0, worst_curve = 0;
  std::string attack_text, release_text;
  for (int b = 0; b < 3; ++b) {
    // 16-frame chunks, one of the sizes main allows, so the meter is read every third of a
    // millisecond.
    Engine e(16);
    e.Set(kOnlyCompressor);
    const double hz = middle[b];
    // step_up is 24064 frames and step_down 24064 + 48128 = 72192; the input ends 48128 frames
    // later.
    const size_t step_up = Frames(0.5), step_down = step_up + Frames(1.0);
    Samples in(step_down + Frames(1.0));
    for (size_t n = 0; n < in.size(); ++n) {
      // 10 dB under the threshold before and after, 20 dB over between; the phase is measured from
      // step_up so the step begins at a zero crossing.
      double db = (n >= step_up && n < step_down) ? thresholds[b] + 20 : thresholds[b] - 10;
      in[n] = static_cast<float>(Amp(db) *
                                 std::sin(2 * kPi * hz * (double(n) - double(step_up)) / kRate));
    }
    std::vector<double> gain;
    // One meter reading per chunk: gain[k] covers frames 16k to 16k+15.
    e.RunMono(
        in, [&](size_t) { gain.push_back(e.Vu()["bandprocess"]["gain"]["pk"][b].get<double>()); });
    // Meter value k is the lowest gain of chunk k: its end while the gain
    // falls, its start while it rises. Times run from the first reading that
    // moved (the crossover delays the step on its way into the band, which
    // is not the compressor's doing) to 63 % of the whole change.
    auto time_to = [&](size_t step, bool falling) {
      // first is the chunk holding the step and g0 the reading just before it; g1 is the last
      // reading before the next step, or before the end for the release, taken as settled.
      size_t first = step / 16, last = (falling ? step_down : in.size()) / 16;
      double g0 = gain[first - 1], g1 = gain[last - 1];
      // 1 - 1/e is about 0.632: from g0 = 0 to g1 = -12 dB the target is about -7.6 dB.
      double target = g0 + (1 - std::exp(-1.0)) * (g1 - g0);
      double start = -1;
      // Turns a reading index plus a fraction into a frame time: while falling, frac 0 is the end
      // of chunk k-1 and 1 the end of chunk k; while rising, the same span one chunk earlier, at
      // chunk starts.
      auto at = [&](size_t k, double frac) {
        return (double(k) - 1 + frac + (falling ? 1 : 0)) * 16;
      };
      for (size_t k = first; k < last; ++k) {
        // The clock starts at the first reading 0.1 dB away from g0.
        if (start < 0 && std::fabs(gain[k] - g0) >= 0.1) start = at(k, 0.0);
        bool reached = falling ? gain[k] <= target : gain[k] >= target;
        if (reached) {
          double prev = gain[k - 1];
          // Linear interpolation between the previous and current reading finds where the target
          // was crossed.
          double frac = (target - prev) / (gain[k] - prev);
          return (at(k, frac) - start) / kRate * 1000;
        }
      }
      // A target never reached returns 1e9 ms, which makes the error far beyond the limit.
      return 1e9;
    };
    double attack = time_to(step_up, true), release = time_to(step_down, false);
    // Relative errors: a 6 ms attack against 5 ms gives +0.2, shown as +20 %; both pass within 25
    // %.
    double ea = attack / attack_ms - 1, er = release / release_ms - 1;
    if (std::fabs(ea) >= std::fabs(worst_attack)) worst_attack = ea;
    if (std::fabs(er) >= std::fabs(worst_release)) worst_release = er;
    attack_text += Fmt("%.1f ", attack);
    release_text += Fmt("%.0f ", release);

    // A second engine runs five levels in rising order on the same instance, 0.4 s each, and reads
    // the meter once at the end of each.
    Engine s(16);
    s.Set(kOnlyCompressor);
    for (double over : {-10.0, 0.0, 10.0, 20.0, 30.0}) {
      s.RunMono(Sine(hz, thresholds[b] + over, 0.4));
      double measured = s.Vu()["bandprocess"]["gain"]["pk"][b].get<double>();
      // Above the threshold the gain should fall by over*(1 - 1/ratio): 20 dB over at ratio 2.5
      // gives -12 dB; at or under the threshold, 0 dB.
      double expected = over > 0 ? -over * (1 - 1 / ratios[b]) : 0.0;
      worst_curve = std::max(worst_curve, std::fabs(measured - expected));
    }
  }
  Report("compressor: attack, time to 63 % per band (ms)",
         attack_text + Fmt("(%+.0f %%)", worst_attack * 100), std::fabs(worst_attack) <= 0.25);
  Report("compressor: release, time to 63 % per band (ms)",
         release_text + Fmt("(%+.0f %%)", worst_release * 100), std::fabs(worst_release) <= 0.25);
  Report("compressor: static curve against the set ratio, worst", Fmt("%.2f dB", worst_curve),
         worst_curve <= 1.0);
}

// A steady tone while "operate" goes off and on again: its envelope during
// each fade stays between the levels before and after, within 1 dB.
void MeasureSwitching() {
  std::printf("\nbypass and operate switching (preset, tones at -20 dBFS)\n");
  double worst_dip = 0, worst_bump = 0, dip_hz = 0, bump_hz = 0;
  std::vector<double> freqs = {50,   80,   100,  125,  160,  200,  230,   250,   270,  315,
                               400,  500,  630,  800,  1000, 1250, 1600,  2000,  2500, 2800,
                               3000, 3300, 4000, 5000, 6300, 8000, 10000, 12500, 16000};
  for (double hz : freqs) {
    Engine e;
    Samples in = Sine(hz, -20, 1.2);
    // off_at is 19456 and on_at 38400 frames, both multiples of 128, so the callback below hits
    // them exactly.
    const size_t off_at = Frames(0.4), on_at = Frames(0.8);
    Samples out = e.RunMono(in, [&](size_t chunk) {
      size_t next = (chunk + 1) * e.frames();
      // Set after the chunk ending at off_at, so the switch applies from frame off_at onward.
      if (next == off_at) e.Set({{"general", {{"operate", false}}}});
      if (next == on_at) e.Set({{"general", {{"operate", true}}}});
    });
    std::vector<double> env = ToneEnvelope(out, hz);
    // One and a half periods in frames: 72 at 1 kHz, 1440 at 50 Hz.
    size_t period = static_cast<size_t>(1.5 * kRate / hz);
    for (size_t at : {off_at, on_at}) {
      // 150 ms: fade, all-pass glide and fade, and the envelope's window
      size_t start = at + e.Delay(), window = 7200 + period;
      // before is the envelope just ahead of the change, after is 480 frames (10 ms) past the
      // window.
      double before = env[start - 1], after = env[start + window + 480];
      double lo = 1e9, hi = 0;
      for (size_t i = start; i < start + window; ++i) {
        lo = std::min(lo, env[i]);
        hi = std::max(hi, env[i]);
      }
      // The dip is taken against the lower of before and after and the bump against the higher, so
      // a mere level difference between the two states counts as neither.
      double dip = Db(lo / std::min(before, after)), bump = Db(hi / std::max(before, after));
      // With BENCH_VERBOSE set, prints every fade and where its lowest point falls; frames divided
      // by 48 give milliseconds.
      if (std::getenv("BENCH_VERBOSE") != nullptr) {
        size_t low_at = start;
        for (size_t i = start; i < start + window; ++i)
          if (env[i] < env[low_at]) low_at = i;
        std::printf(
            "  %6.0f Hz %s: before %.4f after %.4f dip %+.2f dB at +%.1f ms bump %+.2f dB\n", hz,
            at == off_at ? "to bypass " : "to operate", before, after, dip, (low_at - start) / 48.0,
            bump);
      }
      if (dip < worst_dip) {
        worst_dip = dip;
        dip_hz = hz;
      }
      if (bump > worst_bump) {
        worst_bump = bump;
        bump_hz = hz;
      }
    }
  }
  Report("switching: deepest dip during a fade, 50 Hz-16 kHz",
         Fmt("%+.2f dB at %.0f Hz", worst_dip, dip_hz), worst_dip >= -1.0);
  Report("switching: highest bump during a fade, 50 Hz-16 kHz",
         Fmt("%+.2f dB at %.0f Hz", worst_bump, bump_hz), worst_bump <= 1.0);
}

void MeasureTransparency() {
  std::printf("\ntransparency\n");
  double worst = 0, worst_hz = 0;
  // Third-octave steps from 20 Hz (20, 25.2, 31.7 Hz, ...), stopping once past 20.2 kHz.
  for (double hz = 20; hz <= 20000 * 1.01; hz *= std::pow(2.0, 1.0 / 3)) {
    Engine e;
    e.Set(kStagesOff);
    Samples in = Sine(hz, -20, 1.0);
    Samples out = e.RunMono(in);
    // Amplitudes come from sine fits, which ignore phase, so the delay needs no exact alignment of
    // the two spans.
    size_t from = in.size() / 2, to = in.size() - e.Delay();
    double gain = Db(FitSine(out, hz, from, out.size()).first / FitSine(in, hz, from, to).first);
    if (std::fabs(gain) > std::fabs(worst)) {
      worst = gain;
      worst_hz = hz;
    }
  }
  Report("stages off: response 20 Hz-20 kHz, worst deviation",
         Fmt("%+.4f dB at %.0f Hz", worst, worst_hz), std::fabs(worst) <= 0.01);

  // The full preset this time, a 1 kHz tone at zero phase, fitted over the second second of the
  // run.
  for (double level : {-20.0, -10.0}) {
    Engine e;
    Samples in = Sine(1000, level, 2.0, 0.0);
    Samples out = e.RunMono(in);
    size_t from = 48000, to = from + 48000;
    auto [amplitude, residual] = FitSine(out, 1000, from, to);
    // Residual RMS against the tone's own RMS, amplitude/sqrt(2); it must be under -95 dB.
    double thdn = Db(residual / (amplitude / std::sqrt(2.0)));
    std::string what = Fmt("preset: THD+N at 1 kHz, %.0f dBFS", level);
    Report(what.c_str(), Fmt("%.1f dB", thdn), thdn < -95);
  }

  // A single 0.5 sample with every stage off; its first nonzero output must come exactly
  // GetEstimatedDelay frames later.
  Engine e;
  e.Set(kStagesOff);
  Samples impulse(Frames(0.5), 0.0f);
  const size_t at = 12000;
  impulse[at] = 0.5f;
  Samples h = e.RunMono(impulse);
  size_t first = at;
  while (first < h.size() && h[first] == 0.0f) ++first;
  Report("stages off: first output of an impulse against GetEstimatedDelay",
         Fmt("%.0f / %.0f frames", double(first - at), e.Delay()), first - at == e.Delay());
  std::string delays;
  for (double hz : {50.0, 100.0, 250.0, 1000.0, 3000.0, 10000.0}) {
    // Phase of the impulse response's DFT at f, with time counted from the impulse.
    auto phase = [&](double f) {
      double re = 0, im = 0;
      for (size_t i = at; i < h.size(); ++i) {
        re += h[i] * std::cos(2 * kPi * f * double(i - at) / kRate);
        im -= h[i] * std::sin(2 * kPi * f * double(i - at) / kRate);
      }
      return std::atan2(im, re);
    };
    // Group delay is -dphi/domega by a central difference at plus and minus 0.5 Hz; remainder
    // wraps the phase step into (-pi, pi], and multiplying by 48000 gives frames.
    double d = 0.5;
    double dphi = std::remainder(phase(hz + d) - phase(hz - d), 2 * kPi);
    delays += Fmt("%.0f Hz %.0f, ", hz, -dphi / (2 * kPi * 2 * d) * kRate);
  }
  std::printf("  group delay in frames (stages off): %s\n", delays.c_str());

  // Operate is switched off before any audio; from frame 9600 (200 ms) on, each output sample must
  // equal the input exactly one delay earlier.
  Engine b;
  b.Set({{"general", {{"operate", false}}}});
  Samples noise = Pink(-10, 0.5, 9);
  Samples out = b.RunMono(noise);
  bool exact = true;
  for (size_t i = 9600; i < out.size(); ++i) exact = exact && out[i] == noise[i - b.Delay()];
  Report("bypass: bit-exact copy delayed by GetEstimatedDelay", exact ? "yes" : "no", exact);
}

using Clock = std::chrono::steady_clock;
// The copy loop stores one sample here so its work has an observable result.
volatile float g_sink;

// The lowest time of many short runs: a loaded machine interrupts some of
// them, never makes one faster.
template <typename F>
double BestSeconds(F&& body, int repeats, int trials) {
  // Each trial times repeats calls in a row; the fastest trial is kept.
  double best = 1e30;
  for (int t = 0; t < trials; ++t) {
    auto t0 = Clock::now();
    for (int i = 0; i < repeats; ++i) body();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

void MeasureCost() {
  std::printf("\ncost (preset, pink noise at -20 dBFS, chunks of 128 frames)\n");
  const uint32_t chunk = 128;
  Engine e(chunk);
  Samples noise = Pink(-20, 1.0, 21);
  // l and r are the noise's first and second 128 samples, so every timed call processes the same
  // input.
  Samples l(noise.begin(), noise.begin() + chunk),
      r(noise.begin() + chunk, noise.begin() + 2 * chunk);
  Samples ol(chunk), orr(chunk);
  const float* ins[] = {l.data(), r.data()};
  float* outs[] = {ol.data(), orr.data()};
  // 400 trials of 16 calls each; both bodies use the same counts.
  const int repeats = 16, trials = 400;
  double chain = BestSeconds([&] { L.ProcessAudio_Planar(e.get(), ins, outs); }, repeats, trials);
  double copy = BestSeconds(
      [&] {
        std::memcpy(ol.data(), l.data(), chunk * sizeof(float));
        std::memcpy(orr.data(), r.data(), chunk * sizeof(float));
        g_sink = ol[chunk / 2];
      },
      repeats, trials);
  double frames = double(repeats) * chunk;
  // Nanoseconds per stereo frame; a frame lasts about 20833 ns at 48 kHz, so the 250 ns limit is
  // about 1.2 % of real time.
  double ns = chain / frames * 1e9;
  Report("cost: chain per stereo frame (copy alongside)",
         Fmt("%.0f ns (copy %.2f ns, x%.0f)", ns, copy / frames * 1e9, chain / copy), ns <= 250);
}

}  // namespace

int main(int argc, char** argv) {
  // 16-frame chunks let the compressor's gain be read every third of a millisecond
  setenv("HALDRIN_CHUNKS", "16,64,128,256,512", 1);
  // All four variables are set before the library is loaded or any instance created.
  setenv("HALDRIN_DEFAULT_CHUNK", "128", 1);
  setenv("HALDRIN_SAMPLE_RATE", "48000", 1);
  setenv("HALDRIN_CHANNELS", "2", 1);
  const char* dir = std::getenv("TREL_BIN_DIR");
  // TREL_BIN_DIR, when set, overrides the build-time BENCH_BIN_DIR.
  std::string path = std::string(dir ? dir : BENCH_BIN_DIR) + "/veldor.haldrin.so";
  // RTLD_NOW resolves every symbol at load, so a missing dependency fails here and not in
  // mid-measurement.
  void* handle = dlopen(path.c_str(), RTLD_NOW);
  if (handle == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
    return 1;
  }
// Each entry is looked up as "haldrin_" plus its name; a symbol that is not found leaves a null
// pointer.
#define BENCH_BIND(result, name, args) \
  L.name = reinterpret_cast<trel_pl_##name##_fn>(dlsym(handle, "haldrin_" #name));
  TREL_PROCESSING_LIBRARY_ENTRIES(BENCH_BIND)
#undef BENCH_BIND
  g_folder =
      std::filesystem::temp_directory_path() / ("haldrin-measure-" + std::to_string(getpid()));
  std::filesystem::create_directories(g_folder);

  // An optional first argument runs one measurement by name; a name matching none runs nothing and
  // reports PASS with 0 failures.
  std::string only = argc > 1 ? argv[1] : "";
  std::printf("voice chain measured at 48 kHz, preset \"%s\"\n", kPreset);
  if (only.empty() || only == "bad") MeasureBadSamples();
  if (only.empty() || only == "limiter") MeasureLimiter();
  if (only.empty() || only == "gate") MeasureGate();
  if (only.empty() || only == "compressor") MeasureCompressor();
  if (only.empty() || only == "switching") MeasureSwitching();
  if (only.empty() || only == "transparency") MeasureTransparency();
  if (only.empty() || only == "cost") MeasureCost();
  std::printf("\n%s: %d figure(s) failed\n", g_failures == 0 ? "PASS" : "FAIL", g_failures);
  std::filesystem::remove_all(g_folder);
  // Exit status 0 only when every reported figure passed.
  return g_failures == 0 ? 0 : 1;
}
