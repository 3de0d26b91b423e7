// The real-time cycle on the worker pool against a plain serial loop that
// does the same conversions and processing on one thread, measured side by
// side in one run: for 1, 2, 4 and 8 instances at buffer sizes 64, 128 and
// 256, cycles paced at the real period (so the workers sleep between cycles
// as they do live): the pool's cycle on each period's tick, the serial loop
// half a period later. Then
// the engine's converters against memcpy of the float data. Each goal is
// printed on its own line with its measured value and PASS or FAIL.
//
// Usage: audiohost_cycle_bench [cycles per case] [engine .so]
// The engine defaults to bin/veldor.haldrin.so beside this build; without it
// the pass-through fixture engine of the tests is used (and said so).
#include <dlfcn.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#if defined(TREL_BENCH_COUNTS_ALLOCATIONS)
#include "allocation_counter.h"
#endif
#include "audiohost/driver.h"
#include "audiohost/driver_list.h"
#include "drivers/fake/fake_control.h"

namespace trel::audiohost {
namespace {

namespace fs = std::filesystem;

// One engine as the bench drives it: its name for the report, q and r channels per instance, the
// chunk sizes it accepts, the three entries a cycle calls, and create and destroy closures that
// hide how each kind of engine makes and frees instances. q and r start at 2, which the fixture
// keeps.
struct Engine {
  std::string name;
  int q = 2, r = 2;
  std::vector<uint32_t> chunks;  // accepted chunk sizes (empty: any)
  trel_pl_ProcessAudio_Planar_fn process = nullptr;
  trel_pl_AudioConvertFrom_fn from = nullptr;
  trel_pl_AudioConvertTo_fn to = nullptr;
  // Returns a new instance for the given chunk size; for the real engine it also starts the
  // instance's update thread when the engine has one.
  std::function<trel_instance*(uint32_t chunk)> create;
  std::function<void(trel_instance*)> destroy;
};

// Looks up an exported symbol and casts it to the wanted function type; the result is null when
// the symbol is absent, so every caller checks it.
template <typename T>
T Sym(void* lib, const char* name) {
  return reinterpret_cast<T>(::dlsym(lib, name));
}

// Fills `e` from the real engine library and returns false when the library does not open or a
// required entry is missing.
bool OpenRealEngine(const std::string& path, Engine* e) {
  void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return false;
  auto channels = Sym<trel_pl_GetChannelCount_fn>(lib, "haldrin_GetChannelCount");
  auto ins = Sym<trel_pl_GetAudioInputCount_fn>(lib, "haldrin_GetAudioInputCount");
  auto outs = Sym<trel_pl_GetAudioOutputCount_fn>(lib, "haldrin_GetAudioOutputCount");
  auto possible =
      Sym<trel_pl_GetPossibleChunkSizeInFrames_fn>(lib, "haldrin_GetPossibleChunkSizeInFrames");
  auto def = Sym<trel_pl_GetChunkSizeInFrames_fn>(lib, "haldrin_GetChunkSizeInFrames");
  auto new_params = Sym<trel_pl_NewParameters_fn>(lib, "haldrin_NewParameters");
  auto free_params = Sym<trel_pl_FreeParameters_fn>(lib, "haldrin_FreeParameters");
  auto init3 = Sym<trel_pl_InitProcess3_fn>(lib, "haldrin_InitProcess3");
  auto exit_process = Sym<trel_pl_ExitProcess_fn>(lib, "haldrin_ExitProcess");
  auto start_update = Sym<trel_pl_StartUpdateThread_fn>(lib, "haldrin_StartUpdateThread");
  auto wait_ready = Sym<trel_pl_WaitUpdateThreadReady_fn>(lib, "haldrin_WaitUpdateThreadReady");
  auto stop_update = Sym<trel_pl_StopUpdateThread_fn>(lib, "haldrin_StopUpdateThread");
  e->process = Sym<trel_pl_ProcessAudio_Planar_fn>(lib, "haldrin_ProcessAudio_Planar");
  e->from = Sym<trel_pl_AudioConvertFrom_fn>(lib, "haldrin_AudioConvertFrom");
  e->to = Sym<trel_pl_AudioConvertTo_fn>(lib, "haldrin_AudioConvertTo");
  // possible, start_update, wait_ready and stop_update are left out of this check: without them
  // the default chunk size is used, or no update thread runs.
  if (!channels || !ins || !outs || !def || !new_params || !free_params || !init3 ||
      !exit_process || !e->process || !e->from || !e->to) {
    return false;
  }
  e->name = path;
  // Channels per instance are the channel count times the input (or output) count, e.g. 2 channels
  // and 1 input give q = 2.
  e->q = static_cast<int>(channels() * ins());
  e->r = static_cast<int>(channels() * outs());
  // The list ends at the first zero entry (or a null list). The fixture path leaves chunks empty,
  // and ConverterGoals takes an empty list to mean the fixture.
  if (possible) {
    for (const uint32_t* p = possible(); p && *p; ++p) e->chunks.push_back(*p);
  } else {
    e->chunks.push_back(def());
  }
  // A folder named after this process id, given to InitProcess3 as its first argument; it is held
  // in a shared pointer so both closures' copies refer to the same string.
  auto folder = std::make_shared<std::string>(fs::temp_directory_path() /
                                              ("trel-bench-" + std::to_string(::getpid())));
  fs::create_directories(*folder);
  // Pairs each instance with the update thread create started for it, so destroy can find and join
  // that thread; shared because both closures capture it by value.
  auto threads = std::make_shared<std::vector<std::pair<trel_instance*, std::thread>>>();
  e->create = [=](uint32_t chunk) -> trel_instance* {
    // The parameters are only needed by InitProcess3 and are freed as soon as it returns.
    trel_parameters* params = new_params();
    trel_instance* instance = init3(folder->c_str(), params, chunk);
    free_params(params);
    // The update thread runs only when both its start and wait entries exist; create waits for
    // ready (with a limit of 3000) before returning, so the instance is ready before the driver
    // cycles it.
    if (instance && start_update && wait_ready) {
      threads->emplace_back(instance, std::thread([=] { start_update(instance, 0); }));
      wait_ready(instance, 3000);
    }
    return instance;
  };
  // Stops and joins the instance's update thread if it has one, then ends the instance;
  // stop_update comes before join so the thread's start_update call can return.
  e->destroy = [=](trel_instance* instance) {
    for (auto it = threads->begin(); it != threads->end(); ++it) {
      if (it->first != instance) continue;
      if (stop_update) stop_update(instance);
      it->second.join();
      // Erasing invalidates the iterator, so the loop must stop here.
      threads->erase(it);
      break;
    }
    exit_process(instance);
  };
  return true;
}

// Opens the pass-through fixture: instances come from its own make and free entries, q and r keep
// their defaults of 2, and chunks stays empty, so any chunk size is accepted and the converter
// goals are skipped.
bool OpenFixtureEngine(const std::string& path, Engine* e) {
  void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return false;
  e->name = path + " (pass-through fixture, not the real engine)";
  e->process = Sym<trel_pl_ProcessAudio_Planar_fn>(lib, "haldrin_ProcessAudio_Planar");
  e->from = Sym<trel_pl_AudioConvertFrom_fn>(lib, "haldrin_AudioConvertFrom");
  e->to = Sym<trel_pl_AudioConvertTo_fn>(lib, "haldrin_AudioConvertTo");
  auto make = Sym<trel_instance* (*)(int32_t, int32_t, int32_t)>(lib, "fixture_new_instance");
  auto free_instance = Sym<void (*)(trel_instance*)>(lib, "fixture_free_instance");
  // Copied to locals so the closure holds the values, not a pointer to `e`.
  int q = e->q, r = e->r;
  e->create = [=](uint32_t chunk) { return make(q, r, static_cast<int32_t>(chunk)); };
  e->destroy = free_instance;
  return e->process && e->from && e->to && make && free_instance;
}

// Entries of the fake driver library: the script that sets up the device, a reset, one driver
// cycle for a buffer half, and a channel's half buffer (first argument 1 for inputs, 0 for
// outputs, as used below).
struct Fake {
  trel_fake_get_script_fn script;
  trel_fake_reset_fn reset;
  trel_fake_cycle_fn cycle;
  trel_fake_buffer_fn buffer;
};

// In microseconds.
struct Percentiles {
  double p50, p99, p999;
};

struct CaseResult {
  int instances, buffer;
  Percentiles pool, serial;
};

// Sorts `us` in place and picks index floor(q x size), capped at the last; it needs at least one
// value. With 10,000 values, p50 is index 5000, p99 index 9900 and p99.9 index 9990, the
// tenth-worst.
Percentiles Measure(std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  auto at = [&](double q) {
    return us[std::min(us.size() - 1, static_cast<size_t>(q * us.size()))];
  };
  return {at(0.5), at(0.99), at(0.999)};
}

// Sleeps to an absolute monotonic deadline, retrying when a signal interrupts; a deadline already
// past returns at once. E.g. 1,500,000,000 ns becomes 1 s and 500,000,000 ns.
void SleepUntil(int64_t deadline_ns) {
  timespec ts{static_cast<time_t>(deadline_ns / 1'000'000'000),
              static_cast<long>(deadline_ns % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// The same clock as SleepUntil, so its readings serve as deadlines.
int64_t NowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// One case: n instances at buffer size b.
std::optional<CaseResult> RunCase(const Engine& e, const Fake& fake, int n, int b, int cycles) {
  // Uses b when the engine accepts it or accepts any size, otherwise the first accepted size: with
  // {128, 256} and b = 64, chunk is 128.
  uint32_t chunk = static_cast<uint32_t>(b);
  if (!e.chunks.empty() && std::find(e.chunks.begin(), e.chunks.end(), chunk) == e.chunks.end()) {
    chunk = e.chunks.front();
  }
  // Code 5 is the code ConverterGoals measures as 32 bits, matching the fake's int32 sample type.
  const int32_t type = TREL_ST_INT32_LSB, format = 5;
  // Resets first so a previous case's script does not carry over.
  fake.reset();
  trel_fake_script& s = *fake.script();
  // The device has n x q inputs; instance i uses channels i x q to i x q + q - 1, as the serial
  // loop indexes them.
  s.inputs = n * e.q;
  s.outputs = n * e.r;
  s.preferred_size = b;
  s.max_size = 4096;
  for (int i = 0; i < TREL_FAKE_MAX_CHANNELS; ++i) s.input_types[i] = s.output_types[i] = type;

  Driver driver;
  // A failure prints a row and returns nullopt; Main then leaves the case out of the goals.
  if (!driver.Load("TREL Fake", nullptr, e.process, e.from, e.to) ||
      !driver.Configure(48000, static_cast<uint32_t>(e.q), static_cast<uint32_t>(e.r))) {
    std::printf("%4d %4d  cannot configure\n", n, b);
    return std::nullopt;
  }
  std::vector<trel_instance*> instances;
  // Instances are created at the chosen chunk and added before Start.
  for (int i = 0; i < n; ++i) {
    instances.push_back(e.create(chunk));
    driver.AddInstance(instances.back());
  }
  if (!driver.Start(chunk)) {
    std::printf("%4d %4d  cannot start\n", n, b);
    return std::nullopt;
  }

  // The serial loop's own buffers; it reads and writes the same driver halves.
  const size_t frames = static_cast<size_t>(b);
  // frames + chunk floats per channel: when the chunk exceeds the buffer (B 64, chunk 128) one
  // process call still reads and writes a whole chunk from offset 0.
  std::vector<std::vector<float>> in(static_cast<size_t>(s.inputs),
                                     std::vector<float>(frames + chunk));
  std::vector<std::vector<float>> out(static_cast<size_t>(s.outputs),
                                      std::vector<float>(frames + chunk));
  // Per-call pointer arrays for one instance's q inputs and r outputs, reused for every call.
  std::vector<const float*> in_ptrs(static_cast<size_t>(e.q));
  std::vector<float*> out_ptrs(static_cast<size_t>(e.r));
  // Fills both halves of every input with a varying nonzero pattern below 2^28: k = 1, c = 0 gives
  // 7919 << 12.
  for (int c = 0; c < s.inputs; ++c)
    for (int h = 0; h < 2; ++h) {
      auto* p = static_cast<int32_t*>(fake.buffer(1, c, h));
      for (size_t k = 0; k < frames; ++k)
        p[k] = static_cast<int32_t>((k * 7919 + static_cast<size_t>(c)) % 65536) << 12;
    }
  // One cycle's work on this thread: convert every input of half h to float, process each instance
  // chunk by chunk, and convert every output back into half h.
  auto serial = [&](int h) {
    for (int c = 0; c < s.inputs; ++c)
      e.from(fake.buffer(1, c, h), in[static_cast<size_t>(c)].data(), b, format);
    for (int i = 0; i < n; ++i) {
      // Steps a whole chunk at a time while one fits: B 256 with chunk 128 gives offsets 0 and
      // 128. When the chunk exceeds the buffer, the second clause allows one call at offset 0.
      for (size_t o = 0; o + chunk <= frames || (o == 0 && chunk > frames); o += chunk) {
        for (int j = 0; j < e.q; ++j)
          in_ptrs[static_cast<size_t>(j)] = in[static_cast<size_t>(i * e.q + j)].data() + o;
        for (int k = 0; k < e.r; ++k)
          out_ptrs[static_cast<size_t>(k)] = out[static_cast<size_t>(i * e.r + k)].data() + o;
        e.process(instances[static_cast<size_t>(i)], in_ptrs.data(), out_ptrs.data());
        if (chunk > frames) break;
      }
    }
    for (int d = 0; d < s.outputs; ++d)
      e.to(out[static_cast<size_t>(d)].data(), fake.buffer(0, d, h), b, format);
  };

  // The period in nanoseconds, truncated: B 128 gives 128e9 / 48000 = 2,666,666 ns.
  const int64_t period = static_cast<int64_t>(b * 1e9 / 48000);
  std::vector<double> pool_us, serial_us;
  // Returns the body's time in microseconds.
  auto timed = [](auto&& body) {
    const int64_t t0 = NowNs();
    body();
    return static_cast<double>(NowNs() - t0) / 1000.0;
  };
  // The pool's cycle starts on the period's tick, as a driver's callback
  // does; the serial loop runs half a period later, after the same kind of
  // sleep. Both start on idle processors, and neither moves the other's
  // start (a driver's cycle does not wander by a whole cycle's length).
  int64_t tick = NowNs();
  // The first 50 cycles run but are not recorded.
  const int warm = 50;
  for (int k = 0; k < cycles + warm; ++k) {
    // Halves alternate 0, 1, 0, ...; the pool and the serial loop use the same half within one
    // cycle.
    const int h = k & 1;
    const double pool = timed([&] { fake.cycle(h); });
    SleepUntil(tick + period / 2);  // at once when already past
    const double alone = timed([&] { serial(h); });
    if (k >= warm) {
      pool_us.push_back(pool);
      serial_us.push_back(alone);
    }
    // After an overrun the next tick is reset to now, so late cycles do not follow back to back to
    // catch up.
    tick += period;
    if (NowNs() > tick) tick = NowNs();
    SleepUntil(tick);
  }
  // The driver is closed before its instances are destroyed.
  driver.Close();
  for (auto* i : instances) e.destroy(i);

  // Both vectors are sorted in place.
  Percentiles p = Measure(pool_us), q = Measure(serial_us);
  double period_us = static_cast<double>(period) / 1000.0;
  // One row per case: the last three columns are serial/pool at p50 and p99.9, and pool p99.9 as a
  // share of the period, e.g. 1333 us at B 128 (2666.7 us) gives 0.500.
  std::printf("%4d %4d %5u %9.1f %9.1f %9.1f %10.1f %9.1f %9.1f %8.2f %8.2f %9.3f\n", n, b, chunk,
              p.p50, p.p99, p.p999, q.p50, q.p99, q.p999, q.p50 / p.p50, q.p999 / p.p999,
              p.p999 / period_us);
  // Flushed so each row appears as its case ends, also when output is piped.
  std::fflush(stdout);
  return CaseResult{n, b, p, q};
}

// Prints one goal line: the label padded to 58 characters, the value, the unit and PASS or FAIL.
void Goal(const std::string& what, double value, const char* unit, bool pass) {
  std::printf("GOAL %-58s %9.2f %-4s %s\n", what.c_str(), value, unit, pass ? "PASS" : "FAIL");
}

// For single instances the pool's overhead, for 8 instances at B 128 and 256 its speed-up, and for
// every case a bound on its p99.9.
void CycleGoals(const std::vector<CaseResult>& results) {
  for (const CaseResult& c : results) {
    const std::string where =
        std::to_string(c.instances) + " inst, B " + std::to_string(c.buffer) + ": ";
    if (c.instances == 1) {
      // E.g. pool 110 us against serial 100 us gives 1.10, which passes.
      const double ratio = c.pool.p50 / c.serial.p50;
      Goal(where + "pool p50 / serial p50 (<= 1.10)", ratio, "", ratio <= 1.10);
    }
    if (c.instances == 8 && (c.buffer == 256 || c.buffer == 128)) {
      // 8 instances need the serial loop at least 1.6 times slower than the pool at B 256 and 1.3
      // times at B 128.
      const double wanted = c.buffer == 256 ? 1.6 : 1.3;
      const double ratio = c.serial.p50 / c.pool.p50;
      char text[64];
      std::snprintf(text, sizeof text, "serial p50 / pool p50 (>= %.1f)", wanted);
      Goal(where + text, ratio, "", ratio >= wanted);
    }
    // E.g. serial p99.9 of 400 us gives a bound of 550 us; the printed value is pool minus bound,
    // so zero or below passes.
    const double bound = 1.25 * c.serial.p999 + 50.0;
    Goal(where + "pool p99.9 - (1.25 x serial p99.9 + 50 us) (<= 0)", c.pool.p999 - bound, "us",
         c.pool.p999 <= bound);
  }
}

// Keeps the measured conversions from being optimised away.
volatile unsigned char g_sink;

// Best of several runs of `body`, in nanoseconds per call.
template <typename Body>
double BestNs(int runs, int calls, Body body) {
  // Starts huge so the first run sets it; each run's figure is its average per call.
  double best = 1e30;
  for (int run = 0; run < runs; ++run) {
    const int64_t t0 = NowNs();
    for (int call = 0; call < calls; ++call) body();
    best = std::min(best, static_cast<double>(NowNs() - t0) / calls);
  }
  return best;
}

// Nanoseconds per call over the whole block.
struct ConverterFigures {
  double copy_ns;
  double from_ns[3], to_ns[3];  // 16, 24, 32 bits
};

// Format codes for 16, 24 and 32 bits, in the order of the arrays above.
constexpr int kFormatCodes[3] = {1, 3, 5};

// Values lie in [-1, 1] in steps of 0.001: i = 1 gives 7919 % 2001 - 1000 = 916, so 0.916. The
// device block holds 4 bytes a sample, the widest format, and each width's float-to-integer run
// goes first, so its integer-to-float run reads what it wrote.
ConverterFigures MeasureConverters(const Engine& e, int64_t samples, int runs, int calls) {
  std::vector<float> floats(static_cast<size_t>(samples)), back(static_cast<size_t>(samples));
  for (int64_t i = 0; i < samples; ++i) {
    floats[static_cast<size_t>(i)] = static_cast<float>((i * 7919) % 2001 - 1000) / 1000.0f;
  }
  std::vector<unsigned char> device(static_cast<size_t>(samples) * 4);
  ConverterFigures f{};
  f.copy_ns = BestNs(runs, calls, [&] {
    std::memcpy(back.data(), floats.data(), static_cast<size_t>(samples) * sizeof(float));
    // Reading one element after each call makes the result used; the block must hold at least 8
    // samples.
    g_sink = static_cast<unsigned char>(back[7]);
  });
  for (int k = 0; k < 3; ++k) {
    f.to_ns[k] = BestNs(runs, calls, [&] {
      e.to(floats.data(), device.data(), samples, kFormatCodes[k]);
      g_sink = device[7];
    });
    f.from_ns[k] = BestNs(runs, calls, [&] {
      e.from(device.data(), back.data(), samples, kFormatCodes[k]);
      g_sink = static_cast<unsigned char>(back[7]);
    });
  }
  return f;
}

// The engine's converters against memcpy of the same number of floats: the
// goals on blocks far larger than the caches (memory speed), and the same
// figures on a block that stays in the first-level cache, for information.
void ConverterGoals(const Engine& e) {
  // An empty chunk list marks the fixture engine.
  if (e.chunks.empty()) {
    std::printf("converters: not measured (the fixture engine's are not the real ones)\n");
    return;
  }
  const char* names[3] = {"16-bit", "24-bit", "32-bit"};
  // Limits as times memcpy's time, per width; 24 bits is allowed 3.0.
  const double limits[3] = {1.5, 3.0, 1.5};
  // 8 << 20 = 8,388,608 samples: 32 MiB of floats; 4096 samples are 16 KiB.
  constexpr int64_t kMemory = int64_t{8} << 20;
  constexpr int64_t kCache = 4096;
  // Fewer, longer calls for the large block, more, shorter ones for the small block.
  const ConverterFigures memory = MeasureConverters(e, kMemory, 5, 3);
  const ConverterFigures cache = MeasureConverters(e, kCache, 15, 200);
  std::printf("\nconverters: time / memcpy's time of the floats (Msamples/s in brackets)\n");
  // Msamples/s is samples / ns x 1000: 8,388,608 samples in 4,194,304 ns gives 2000.
  std::printf("  memcpy: %lld samples %.0f Msamples/s; %lld samples (in cache) %.0f Msamples/s\n",
              static_cast<long long>(kMemory), kMemory / memory.copy_ns * 1000.0,
              static_cast<long long>(kCache), kCache / cache.copy_ns * 1000.0);
  for (int k = 0; k < 3; ++k) {
    char text[96];
    // Each width's time divided by memcpy's; at or below the limit passes.
    const double from = memory.from_ns[k] / memory.copy_ns;
    const double to = memory.to_ns[k] / memory.copy_ns;
    std::snprintf(text, sizeof text, "%s integer to float, %lld samples (<= %.1f)", names[k],
                  static_cast<long long>(kMemory), limits[k]);
    Goal(text, from, "", from <= limits[k]);
    std::snprintf(text, sizeof text, "%s float to integer, %lld samples (<= %.1f)", names[k],
                  static_cast<long long>(kMemory), limits[k]);
    Goal(text, to, "", to <= limits[k]);
    std::printf("     %s in cache: to float %.2f (%.0f), to integer %.2f (%.0f)\n", names[k],
                cache.from_ns[k] / cache.copy_ns, kCache / cache.from_ns[k] * 1000.0,
                cache.to_ns[k] / cache.copy_ns, kCache / cache.to_ns[k] * 1000.0);
  }
}

#if defined(TREL_BENCH_COUNTS_ALLOCATIONS)

namespace allocations = trel::testing::allocations;

// Every thread that runs a task of the cycle (a conversion or an instance's
// processing) counts its allocations and lock calls from then on.
trel_pl_ProcessAudio_Planar_fn g_process;
// The engine's entries the counting wrappers forward to; set before the driver loads.
trel_pl_AudioConvertFrom_fn g_from;
trel_pl_AudioConvertTo_fn g_to;
// How many distinct threads have turned counting on.
std::atomic<int> g_marked_threads{0};

// The thread_local flag makes each thread turn on counting and add itself once, before its first
// task.
void MarkRealTimeThread() {
  thread_local bool marked = false;
  if (marked) return;
  marked = true;
  allocations::CountThisThread(true);
  allocations::CountLocksOnThisThread(true);
  g_marked_threads.fetch_add(1);
}
// Marks the calling thread, then forwards the same arguments.
void CountingProcess(trel_instance* instance, const float* const* in, float* const* out) {
  MarkRealTimeThread();
  g_process(instance, in, out);
}
void CountingFrom(const void* source, float* destination, int64_t frames, int format) {
  MarkRealTimeThread();
  g_from(source, destination, frames, format);
}
void CountingTo(const float* source, void* destination, int64_t frames, int format) {
  MarkRealTimeThread();
  g_to(source, destination, frames, format);
}

// 100,000 cycles back to back, 8 instances at B 128 (shared with the
// workers), a complete routing committed every few hundred microseconds.
void AllocationGoal(const Engine& e, const Fake& fake) {
  constexpr int kInstances = 8, kBuffer = 128;
  constexpr int64_t kCycles = 100'000;
  // Chosen as in RunCase: B 128 when the engine accepts it, else its first size.
  uint32_t chunk = kBuffer;
  if (!e.chunks.empty() && std::find(e.chunks.begin(), e.chunks.end(), chunk) == e.chunks.end()) {
    chunk = e.chunks.front();
  }
  fake.reset();
  trel_fake_script& s = *fake.script();
  s.inputs = kInstances * e.q;
  s.outputs = kInstances * e.r;
  s.preferred_size = kBuffer;
  for (int i = 0; i < TREL_FAKE_MAX_CHANNELS; ++i)
    s.input_types[i] = s.output_types[i] = TREL_ST_INT32_LSB;
  g_process = e.process;
  g_from = e.from;
  g_to = e.to;
  Driver driver;
  std::vector<trel_instance*> instances;
  // The driver gets the counting wrappers instead of the engine's entries.
  if (!driver.Load("TREL Fake", nullptr, &CountingProcess, &CountingFrom, &CountingTo) ||
      !driver.Configure(48000, static_cast<uint32_t>(e.q), static_cast<uint32_t>(e.r))) {
    std::printf("allocations: cannot configure\n");
    return;
  }
  for (int i = 0; i < kInstances; ++i) {
    instances.push_back(e.create(chunk));
    driver.AddInstance(instances.back());
  }
  if (!driver.Start(chunk)) {
    std::printf("allocations: cannot start\n");
    return;
  }
  std::atomic<bool> stop{false};
  std::atomic<int64_t> cycles{0};
  // Runs cycles back to back without pacing, alternating halves, and publishes the count after
  // each; it marks itself first so the callback thread is counted too.
  std::thread driver_thread([&] {
    MarkRealTimeThread();
    for (int64_t i = 0; !stop.load(); ++i) {
      fake.cycle(static_cast<int32_t>(i & 1));
      cycles.store(i + 1);
    }
  });
  // The waits sleep: this thread may be as urgent as the driver's.
  auto await = [&](int64_t count) {
    while (cycles.load() < count) std::this_thread::sleep_for(std::chrono::microseconds(200));
  };
  // Waits for 2000 cycles before taking the baseline.
  await(2000);  // warm-up
  // Baselines after warm-up; only the differences at the end are reported.
  const int64_t allocated = allocations::Count(), locked = allocations::LockCount();
  const int64_t start = cycles.load();
  int64_t commits = 0;
  // Commits a full routing, then sleeps 300 us, until 100,000 cycles have passed; toggle
  // alternates so every other commit swaps the inputs.
  for (bool toggle = false; cycles.load() - start < kCycles; toggle = !toggle) {
    // A complete routing: instance 0 and 1 swap their second input.
    for (int i = 0; i < kInstances; ++i) {
      for (int j = 0; j < e.q; ++j) {
        int input = i * e.q + j;
        // With q = 2 and toggle set, instance 0's input 1 takes channel 3 and instance 1's input 1
        // takes channel 1.
        if (toggle && i < 2 && j == e.q - 1) input = (1 - i) * e.q + j;
        (void)driver.ChangeInput(i, j, input);
      }
      for (int k = 0; k < e.r; ++k) (void)driver.ChangeOutput(i * e.r + k, i, k);
    }
    // Each call is one counted commit.
    driver.UpdateRouting();
    ++commits;
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
  // The figures are read before the driver thread stops, so shutdown and Close fall outside them.
  const int64_t measured = cycles.load() - start;
  const int64_t allocations_seen = allocations::Count() - allocated;
  const int64_t locks_seen = allocations::LockCount() - locked;
  stop.store(true);
  driver_thread.join();
  driver.Close();
  for (auto* i : instances) e.destroy(i);
  std::printf("\n%lld cycles with %lld routing commits, %d threads ran the cycle's tasks\n",
              static_cast<long long>(measured), static_cast<long long>(commits),
              g_marked_threads.load());
  Goal("allocations on the callback and worker threads (= 0)",
       static_cast<double>(allocations_seen), "", allocations_seen == 0);
  Goal("lock calls on the callback and worker threads (= 0)", static_cast<double>(locks_seen), "",
       locks_seen == 0);
}

#else

// Without the counter, only a note is printed.
void AllocationGoal(const Engine&, const Fake&) {
  std::printf("\nallocations and locks: not counted (build with the tests for the counter)\n");
}

#endif

// Runs every case, then the goals; returns 1 only when no engine or no fake driver opens.
int Main(int argc, char** argv) {
  // p99.9 is the tenth-worst of 10,000 cycles: a virtual machine's rare
  // millisecond stalls do not decide it alone, as they would the second-worst
  // of 2,000.
  int cycles = argc > 1 ? std::atoi(argv[1]) : 10000;
  // Paths come from this executable's own location: its folder's parent is the build folder.
  fs::path self = fs::canonical("/proc/self/exe").parent_path();
  fs::path build = self.parent_path();
  std::string engine_path = argc > 2 ? argv[2] : (build / "bin" / "veldor.haldrin.so").string();
  Engine engine;
  // The real engine first, then the fixture.
  if (!OpenRealEngine(engine_path, &engine) &&
      !OpenFixtureEngine((build / "tests" / "fixture-engine.so").string(), &engine)) {
    std::fprintf(stderr, "no engine: neither %s nor the fixture engine could be opened\n",
                 engine_path.c_str());
    return 1;
  }
  std::string fake_path = (build / "bin" / "drivers" / "trel-fake.so").string();
  void* lib = ::dlopen(fake_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "cannot open %s\n", fake_path.c_str());
    return 1;
  }
  Fake fake{Sym<trel_fake_get_script_fn>(lib, "trel_fake_get_script"),
            Sym<trel_fake_reset_fn>(lib, "trel_fake_reset"),
            Sym<trel_fake_cycle_fn>(lib, "trel_fake_cycle"),
            Sym<trel_fake_buffer_fn>(lib, "trel_fake_buffer")};
  // Maps the driver name that RunCase and AllocationGoal pass to Load to the fake driver library.
  SetDriverRecordSource([fake_path] {
    return std::vector<DriverRecord>{
        {"TREL Fake", std::string("TREL Fake"), std::string(TREL_FAKE_CLSID), fake_path}};
  });

  // The cycle runs on the driver's thread; make this one real-time like a
  // driver's (best effort).
  sched_param param{};
  param.sched_priority = 85;
  // Failure (e.g. without the permission) leaves normal priority, as the header then reports.
  bool rt = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;

  std::printf("engine: %s (%d inputs, %d outputs per instance)\n", engine.name.c_str(), engine.q,
              engine.r);
  std::printf(
      "%d cycles per case at 48000 Hz, int32 samples, driver thread %s, %u hardware threads\n",
      cycles, rt ? "SCHED_FIFO" : "normal priority", std::thread::hardware_concurrency());
  std::printf("times in microseconds; ratio = serial / pool (above 1: the pool is faster)\n\n");
  std::printf("%4s %4s %5s %9s %9s %9s %10s %9s %9s %8s %8s %9s\n", "inst", "B", "C", "pool p50",
              "p99", "p99.9", "serial p50", "p99", "p99.9", "ratio50", "ratio999", "p99.9/T");
  std::vector<CaseResult> results;
  // Twelve cases; those that fail to configure or start are left out of the goals.
  for (int n : {1, 2, 4, 8}) {
    for (int b : {64, 128, 256}) {
      if (auto result = RunCase(engine, fake, n, b, cycles)) results.push_back(*result);
    }
  }
  std::printf("\n");
  // Cycle goals, then allocations, then converters.
  CycleGoals(results);
  AllocationGoal(engine, fake);
  ConverterGoals(engine);
  return 0;
}

}  // namespace
}  // namespace trel::audiohost

// Forwards to Main.
int main(int argc, char** argv) { return trel::audiohost::Main(argc, argv); }
