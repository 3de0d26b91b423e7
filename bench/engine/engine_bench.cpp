// Prints, measured side by side in one run: the chain's cost per stereo
// frame at chunks of 64, 128 and 256 frames against a plain copy loop, and
// the converters' throughput against memcpy. The engine is the real library
// loaded with dlopen, as the host loads it.
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "trel/abi/processing_library.h"

namespace {

// One function-pointer member per entry of TREL_PROCESSING_LIBRARY_ENTRIES, each null until main
// binds it from the loaded library.
struct Lib {
#define BENCH_MEMBER(result, name, args) trel_pl_##name##_fn name = nullptr;
  TREL_PROCESSING_LIBRARY_ENTRIES(BENCH_MEMBER)
#undef BENCH_MEMBER
};

using Clock = std::chrono::steady_clock;

// Runs body `repeats` times in each of five trials and returns the fastest trial's total seconds,
// so a trial slowed by other load on the machine does not count.
template <typename F>
double SecondsFor(F&& body, int repeats) {
  double best = 1e30;
  for (int r = 0; r < 5; ++r) {
    auto t0 = Clock::now();
    for (int i = 0; i < repeats; ++i) body();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

// Each timed copy stores one copied value here; the volatile store keeps the memcpy calls from
// being optimised away.
volatile float g_sink;

}  // namespace

// NOLINTNEXTLINE(readability-function-size): the measurements read top to bottom
int main() {
  const char* dir = std::getenv("TREL_BIN_DIR");
  // TREL_BIN_DIR, when set, replaces the build-time BENCH_BIN_DIR.
  std::string path = std::string(dir ? dir : BENCH_BIN_DIR) + "/veldor.haldrin.so";
  void* handle = dlopen(path.c_str(), RTLD_NOW);
  if (handle == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(), dlerror());
    return 1;
  }
  Lib L;
#define BENCH_BIND(result, name, args) \
  L.name = reinterpret_cast<trel_pl_##name##_fn>(dlsym(handle, "haldrin_" #name));
  TREL_PROCESSING_LIBRARY_ENTRIES(BENCH_BIND)
#undef BENCH_BIND

  auto folder =
      std::filesystem::temp_directory_path() / ("haldrin-bench-" + std::to_string(getpid()));
  // The folder name carries the process id, so parallel runs keep separate state files.
  std::filesystem::create_directories(folder);
  std::printf("chain cost per stereo frame (ns), against a plain copy of the same buffers\n");
  std::printf("%8s %12s %12s %10s %14s\n", "chunk", "chain", "copy", "ratio", "load at 48 kHz");
  for (uint32_t chunk : {64u, 128u, 256u}) {
    trel_parameters* p = L.NewParameters();
    L.SetParameter(p, "STATE_FILENAME", "bench");
    // A fresh instance for each chunk size, since the chunk is fixed at initialisation.
    trel_instance* inst = L.InitProcess3(folder.c_str(), p, chunk);
    L.FreeParameters(p);
    std::vector<float> l(chunk), r(chunk), ol(chunk), orr(chunk);
    for (uint32_t i = 0; i < chunk; ++i)
      l[i] = r[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    const float* ins[] = {l.data(), r.data()};
    float* outs[] = {ol.data(), orr.data()};
    // Always 96000 frames per trial: 64 gives 1500 calls, 128 gives 750, 256 gives 375.
    int repeats = static_cast<int>(96000 / chunk);  // two seconds of audio
    double chain = SecondsFor([&] { L.ProcessAudio_Planar(inst, ins, outs); }, repeats);
    double copy = SecondsFor(
        [&] {
          std::memcpy(ol.data(), l.data(), chunk * sizeof(float));
          std::memcpy(orr.data(), r.data(), chunk * sizeof(float));
          g_sink = ol[chunk / 2];
        },
        repeats);
    // The load column is chain time over the audio's own duration: 0.02 s spent on 96000 frames (2
    // s at 48 kHz) prints 1.00%.
    double frames = static_cast<double>(repeats) * chunk;
    std::printf("%8u %12.1f %12.2f %10.0f %13.2f%%\n", chunk, chain / frames * 1e9,
                copy / frames * 1e9, chain / copy, chain / (frames / 48000.0) * 100.0);
    L.ExitProcess(inst);
  }

  std::printf("\nconverter throughput (million samples/s), against memcpy of the float data\n");
  std::printf("%6s %10s %10s %10s %10s\n", "code", "from", "to", "memcpy", "from/memcpy");
  const int64_t n = 4096;
  std::vector<float> f(n), back(n);
  // Four bytes of device data per sample.
  std::vector<uint8_t> device(n * 4);
  for (int64_t i = 0; i < n; ++i) f[i] = 0.9f * std::sin(0.01f * static_cast<float>(i));
  int repeats = 2000;
  double mem = SecondsFor(
      [&] {
        std::memcpy(back.data(), f.data(), n * sizeof(float));
        g_sink = back[n / 2];
      },
      repeats);
  // Each code is handed unchanged to both converters.
  for (int code = 1; code <= 8; ++code) {
    double from = SecondsFor(
        [&] {
          L.AudioConvertFrom(device.data(), back.data(), n, code);
          g_sink = back[7];
        },
        repeats);
    double to = SecondsFor(
        [&] {
          L.AudioConvertTo(f.data(), device.data(), n, code);
          g_sink = device[7];
        },
        repeats);
    // Millions of samples per trial; a from/memcpy ratio above 1 means the converter is slower
    // than copying floats.
    double samples = static_cast<double>(repeats) * n / 1e6;
    std::printf("%6d %10.0f %10.0f %10.0f %10.2f\n", code, samples / from, samples / to,
                samples / mem, from / mem);
  }
  std::filesystem::remove_all(folder);
  return 0;
}
