// The virtual driver: a software device. A clock thread fills the inputs
// from the configured sources, calls the host once per buffer half at the
// real rate (absolute deadlines) or back to back ("Freewheel"), and writes
// the outputs to an optional WAV file.
// Threads: operations come from host control threads; the clock thread is
// the driver's real-time thread (no allocation, no locks; the WAV sink is
// the only I/O and only when configured).
#include <pthread.h>
#include <sched.h>
#include <sndfile.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver_entry.h"
#include "samples.h"
#include "settings.h"
#include "sources.h"
#include "trel/abi/driver.h"

namespace trel::virtual_driver {
namespace {

// Nanoseconds on the monotonic clock; all deadlines and reported times use this scale.
int64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Driver state behind the host's trel_driver pointer. Control-thread operations set it up. While
// running is true, the clock thread reads buffers, sources, scratch, interleaved and sink, so
// StopClock joins that thread before any of them change.
struct VirtualDriver {
  trel_driver base;  // first: the host sees a trel_driver*
  // Starts at 1 for the reference handed out by trel_driver_create; Release deletes the object
  // when the count reaches 0.
  std::atomic<uint32_t> refs{1};
  Settings settings;
  std::string error;
  double rate = 48000;
  int32_t buffer_size = 0;
  const trel_driver_callbacks* callbacks = nullptr;
  // The driver's copies of the host's buffer descriptions, in the host's order, with pointers into
  // storage.
  std::vector<trel_buffer_info> buffers;
  // Owns two halves per buffer, so it holds twice as many entries as buffers.
  std::vector<std::unique_ptr<unsigned char[]>> storage;
  // Built in the same order as the input entries of buffers; OneCycle pairs them by counting
  // inputs.
  std::vector<std::unique_ptr<Source>> sources;  // per buffer input
  // One channel of floats, buffer_size long, shared by input rendering and output conversion.
  std::vector<float> scratch;
  // Output file frames, with outputs floats per frame; columns with no output buffer stay zero.
  std::vector<float> interleaved;
  SNDFILE* sink = nullptr;
  std::thread clock;
  std::atomic<bool> running{false};
  // Frame count at the start of the current half and its monotonic time. Both are atomic because
  // GetSamplePosition reads them from control threads.
  std::atomic<int64_t> position{0};
  std::atomic<int64_t> position_time{0};
  // Set by Start from the host's answers; when true, OneCycle calls bufferSwitchTimeInfo instead
  // of bufferSwitch.
  bool time_info = false;

  void Run();
  void OneCycle(int32_t half);
  void StopClock();
  void FreeBuffers();
};

// Relies on base being the first member, so the host's pointer is taken as the object's address.
VirtualDriver* Self(trel_driver* d) { return reinterpret_cast<VirtualDriver*>(d); }

// For each half: render every input source into that half, stamp the time, and hand the half to
// the host. Then advance the position by one buffer and read back the outputs the host wrote into
// the same half. The reported sample_position is the first frame of this half, because the
// increment follows the callback.
void VirtualDriver::OneCycle(int32_t half) {
  const size_t frames = static_cast<size_t>(buffer_size);
  size_t input = 0;
  for (const trel_buffer_info& b : buffers) {
    if (!b.is_input) continue;
    sources[input++]->Render(scratch.data(), frames);
    FloatsToSamples(scratch.data(), b.buffers[half], frames, settings.sample_type);
  }
  position_time.store(MonotonicNs(), std::memory_order_relaxed);
  if (time_info) {
    trel_time t;
    std::memset(&t, 0, sizeof t);
    t.time_info.speed = 1;
    t.time_info.sample_position = position.load(std::memory_order_relaxed);
    t.time_info.system_time = position_time.load(std::memory_order_relaxed);
    t.time_info.sample_rate = rate;
    t.time_info.flags = TREL_TIME_SYSTEM_TIME_VALID | TREL_TIME_SAMPLE_POSITION_VALID |
                        TREL_TIME_SAMPLE_RATE_VALID | TREL_TIME_SPEED_VALID;
    callbacks->bufferSwitchTimeInfo(&t, half, 1);
  } else {
    callbacks->bufferSwitch(half, 1);
  }
  position.fetch_add(buffer_size, std::memory_order_relaxed);
  if (sink == nullptr) return;
  const size_t outputs = static_cast<size_t>(settings.outputs);
  size_t k = 0;
  for (const trel_buffer_info& b : buffers) {
    if (b.is_input) continue;
    SamplesToFloats(b.buffers[half], scratch.data(), frames, settings.sample_type);
    // Output k goes into column k; with 2 outputs, frame 3 of output 1 lands at index 7.
    for (size_t n = 0; n < frames; ++n) interleaved[n * outputs + k] = scratch[n];
    ++k;
  }
  sf_writef_float(sink, interleaved.data(), static_cast<sf_count_t>(frames));
}

// Runs on the clock thread until running turns false, alternating halves 0 and 1. The result of
// the priority request is ignored, so a refused request leaves normal priority.
void VirtualDriver::Run() {
  sched_param param{};
  param.sched_priority = 85;
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);  // best effort
  // Period in nanoseconds; 256 frames at 48000 Hz give 5333333.
  const int64_t period = static_cast<int64_t>(buffer_size * 1e9 / rate);
  int64_t deadline = MonotonicNs();
  for (int32_t half = 0; running.load(std::memory_order_acquire); half ^= 1) {
    OneCycle(half);
    if (settings.freewheel) continue;
    // Absolute deadlines keep the time spent in OneCycle from adding drift.
    deadline += period;
    int64_t now = MonotonicNs();
    // Being more than one period late resets the schedule to now. Without this the loop would run
    // a burst of unpaced cycles to catch up.
    if (now > deadline + period) deadline = now;  // fell behind: start afresh
    timespec ts{static_cast<time_t>(deadline / 1'000'000'000),
                static_cast<long>(deadline % 1'000'000'000)};
    // clock_nanosleep returns its error number directly; after a signal interruption it retries
    // for the same absolute deadline.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
  }
}

// Takes effect only after the current cycle and sleep, which is at most about one period. The sink
// is closed after the join because the clock thread writes to it.
void VirtualDriver::StopClock() {
  running.store(false, std::memory_order_release);
  if (clock.joinable()) clock.join();
  if (sink != nullptr) {
    sf_close(sink);
    sink = nullptr;
  }
}

// Stops the clock before releasing storage and sources, so the thread never touches freed memory.
// Clearing callbacks makes Start refuse until CreateBuffers runs again.
void VirtualDriver::FreeBuffers() {
  StopClock();
  buffers.clear();
  storage.clear();
  sources.clear();
  callbacks = nullptr;
}

// No other interfaces are offered: the result is always null and -1.
int32_t QueryInterface(trel_driver*, const trel_clsid*, void** out) {
  *out = nullptr;
  return -1;
}
uint32_t AddRef(trel_driver* d) { return ++Self(d)->refs; }
// Deletes the object when the last reference goes, stopping the clock and freeing the buffers
// first.
uint32_t Release(trel_driver* d) {
  uint32_t left = --Self(d)->refs;
  if (left == 0) {
    Self(d)->FreeBuffers();
    delete Self(d);
  }
  return left;
}

// Reloads the settings on each call. An unsupported sample type fails and leaves the text
// GetErrorMessage returns. The current rate stays if it is listed, otherwise it becomes the first
// listed rate. The list is non-empty because ReadRegistry only replaces it with a non-empty one.
trel_bool Init(trel_driver* d, void*) {
  VirtualDriver& v = *Self(d);
  v.settings = LoadSettings();
  if (SampleBytes(v.settings.sample_type) == 0) {
    v.error = "unsupported sample type " + std::to_string(v.settings.sample_type);
    return 0;
  }
  if (std::find(v.settings.rates.begin(), v.settings.rates.end(), v.rate) ==
      v.settings.rates.end()) {
    v.rate = v.settings.rates.front();
  }
  return 1;
}

// Writes at most 32 bytes including the terminator, truncating longer names; GetErrorMessage
// likewise writes at most 124.
void GetDriverName(trel_driver*, char* name) { std::snprintf(name, 32, "%s", kDriverName); }
int32_t GetDriverVersion(trel_driver*) { return 1; }
void GetErrorMessage(trel_driver* d, char* text) {
  std::snprintf(text, 124, "%s", Self(d)->error.c_str());
}

// Needs CreateBuffers first, which sets callbacks, and does nothing when already running. A sink
// that cannot be opened is only logged, and the device then runs without writing a file. Time info
// is used only when the host answers 1 to both queries. running is set before the thread starts so
// Run's first check passes.
int32_t Start(trel_driver* d) {
  VirtualDriver& v = *Self(d);
  if (v.callbacks == nullptr) return TREL_ASE_INVALID_MODE;
  if (v.running.load()) return TREL_ASE_OK;
  if (!v.settings.output_file.empty() && v.settings.outputs > 0) {
    SF_INFO info{};
    info.samplerate = static_cast<int>(v.rate);
    info.channels = v.settings.outputs;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    v.sink = sf_open(v.settings.output_file.c_str(), SFM_WRITE, &info);
    if (v.sink == nullptr)
      std::fprintf(stderr, "TREL Virtual: cannot write %s\n", v.settings.output_file.c_str());
  }
  v.time_info = v.callbacks->asioMessage(TREL_MSG_SELECTOR_SUPPORTED, TREL_MSG_SUPPORTS_TIME_INFO,
                                         nullptr, nullptr) == 1 &&
                v.callbacks->asioMessage(TREL_MSG_SUPPORTS_TIME_INFO, 0, nullptr, nullptr) == 1;
  v.position.store(0);
  v.running.store(true, std::memory_order_release);
  v.clock = std::thread([&v] { v.Run(); });
  return TREL_ASE_OK;
}

int32_t Stop(trel_driver* d) {
  Self(d)->StopClock();
  return TREL_ASE_OK;
}

int32_t GetChannels(trel_driver* d, int32_t* inputs, int32_t* outputs) {
  *inputs = Self(d)->settings.inputs;
  *outputs = Self(d)->settings.outputs;
  return TREL_ASE_OK;
}

// Both latencies equal the buffer size once buffers exist, and the preferred size before that.
int32_t GetLatencies(trel_driver* d, int32_t* input, int32_t* output) {
  *input = *output = Self(d)->buffer_size ? Self(d)->buffer_size : Self(d)->settings.preferred_size;
  return TREL_ASE_OK;
}

int32_t GetBufferSize(trel_driver* d, int32_t* mn, int32_t* mx, int32_t* pref, int32_t* gran) {
  const Settings& s = Self(d)->settings;
  *mn = s.min_size;
  *mx = s.max_size;
  *pref = s.preferred_size;
  *gran = s.granularity;
  return TREL_ASE_OK;
}

bool Supported(const VirtualDriver& v, double rate) {
  return std::find(v.settings.rates.begin(), v.settings.rates.end(), rate) !=
         v.settings.rates.end();
}

int32_t CanSampleRate(trel_driver* d, double rate) {
  return Supported(*Self(d), rate) ? TREL_ASE_OK : TREL_ASE_NO_CLOCK;
}

int32_t GetSampleRate(trel_driver* d, double* rate) {
  *rate = Self(d)->rate;
  return TREL_ASE_OK;
}

// While running, only the current rate is accepted. Otherwise the new rate is what later
// CreateBuffers and Start calls use.
int32_t SetSampleRate(trel_driver* d, double rate) {
  VirtualDriver& v = *Self(d);
  if (!Supported(v, rate)) return TREL_ASE_NO_CLOCK;
  if (v.running.load()) return rate == v.rate ? TREL_ASE_OK : TREL_ASE_INVALID_MODE;
  v.rate = rate;
  return TREL_ASE_OK;
}

// *count holds the capacity of clocks on entry and the number written on return; exactly one
// internal source is reported.
int32_t GetClockSources(trel_driver*, trel_clock_source* clocks, int32_t* count) {
  if (*count < 1) return TREL_ASE_INVALID_PARAMETER;
  std::memset(clocks, 0, sizeof *clocks);
  clocks->is_current_source = 1;
  std::snprintf(clocks->name, sizeof clocks->name, "Internal");
  *count = 1;
  return TREL_ASE_OK;
}

// Only reference 0, the single internal clock, is accepted.
int32_t SetClockSource(trel_driver*, int32_t reference) {
  return reference == 0 ? TREL_ASE_OK : TREL_ASE_INVALID_PARAMETER;
}

int32_t GetSamplePosition(trel_driver* d, int64_t* position, int64_t* time_ns) {
  *position = Self(d)->position.load(std::memory_order_relaxed);
  *time_ns = Self(d)->position_time.load(std::memory_order_relaxed);
  return TREL_ASE_OK;
}

// The channel is checked against the name list, whose length equals the channel count after
// LoadSettings. is_active reports whether the clock is running, the same for every channel.
int32_t GetChannelInfo(trel_driver* d, trel_channel_info* info) {
  const Settings& s = Self(d)->settings;
  const auto& names = info->is_input ? s.input_names : s.output_names;
  if (info->channel < 0 || info->channel >= static_cast<int32_t>(names.size())) {
    return TREL_ASE_INVALID_PARAMETER;
  }
  info->is_active = Self(d)->running.load() ? 1 : 0;
  info->channel_group = 0;
  info->type = s.sample_type;
  std::snprintf(info->name, sizeof info->name, "%s",
                names[static_cast<size_t>(info->channel)].c_str());
  return TREL_ASE_OK;
}

// Every entry is validated before FreeBuffers, so a rejected call leaves the earlier buffers in
// place; a count of 0 yields no buffers. size is in frames, and each half holds size times the
// sample width, zero-filled; 256 frames of a 3-byte type take 768 bytes. The host's infos get
// their pointers before being copied into buffers, so both sides see the same halves.
int32_t CreateBuffers(trel_driver* d, trel_buffer_info* infos, int32_t count, int32_t size,
                      const trel_driver_callbacks* callbacks) {
  VirtualDriver& v = *Self(d);
  const Settings& s = v.settings;
  if (callbacks == nullptr || count < 0 || size < s.min_size || size > s.max_size) {
    return TREL_ASE_INVALID_MODE;
  }
  for (int32_t i = 0; i < count; ++i) {
    int32_t limit = infos[i].is_input ? s.inputs : s.outputs;
    if (infos[i].channel_num < 0 || infos[i].channel_num >= limit)
      return TREL_ASE_INVALID_PARAMETER;
  }
  v.FreeBuffers();
  const size_t bytes = static_cast<size_t>(size) * static_cast<size_t>(SampleBytes(s.sample_type));
  for (int32_t i = 0; i < count; ++i) {
    for (int half = 0; half < 2; ++half) {
      v.storage.push_back(std::make_unique<unsigned char[]>(bytes));
      infos[i].buffers[half] = v.storage.back().get();
    }
    if (infos[i].is_input) {
      std::string problem;
      // input_sources has one entry per input channel, so the checked channel_num can index it. A
      // problem is only logged, and the source is then silence.
      v.sources.push_back(MakeSource(s.input_sources[static_cast<size_t>(infos[i].channel_num)],
                                     infos[i].channel_num, v.rate, &problem));
      if (!problem.empty()) std::fprintf(stderr, "TREL Virtual: %s\n", problem.c_str());
    }
  }
  v.buffers.assign(infos, infos + count);
  v.buffer_size = size;
  v.scratch.assign(static_cast<size_t>(size), 0.0f);
  // Keeps at least one column, so the buffer is never empty even with no outputs.
  v.interleaved.assign(static_cast<size_t>(size) * static_cast<size_t>(std::max(s.outputs, 1)),
                       0.0f);
  v.callbacks = callbacks;
  return TREL_ASE_OK;
}

int32_t DisposeBuffers(trel_driver* d) {
  Self(d)->FreeBuffers();
  return TREL_ASE_OK;
}

// Only prints where the settings live; nothing is changed.
int32_t ControlPanel(trel_driver*) {
  std::printf(
      "%s: the settings live in the registry key HKEY_LOCAL_MACHINE\\%s\n"
      "  Inputs, Outputs, MinSize, MaxSize, PreferredSize, Granularity, SampleType, Freewheel\n"
      "  (REG_DWORD); SampleRates, OutputFile (REG_SZ); InputNames, OutputNames, InputSources\n"
      "  (REG_MULTI_SZ: silence, sine[:Hz], noise, voice, wav:<path>).\n"
      "  Change them with trel-reg, then reload the device.\n",
      kDriverName, kSettingsKey);
  std::fflush(stdout);
  return TREL_ASE_OK;
}

// Only the time-info capability query succeeds; every other selector reports not present.
int32_t Future(trel_driver*, int32_t selector, void*) {
  if (selector == TREL_FUTURE_CAN_TIME_INFO) return TREL_ASE_SUCCESS;
  return TREL_ASE_NOT_PRESENT;
}

int32_t OutputReady(trel_driver*) { return TREL_ASE_NOT_PRESENT; }

// Positional initializer, so the entries must follow the field order of trel_driver_vtable.
const trel_driver_vtable kVtable = {&QueryInterface,
                                    &AddRef,
                                    &Release,
                                    &Init,
                                    &GetDriverName,
                                    &GetDriverVersion,
                                    &GetErrorMessage,
                                    &Start,
                                    &Stop,
                                    &GetChannels,
                                    &GetLatencies,
                                    &GetBufferSize,
                                    &CanSampleRate,
                                    &GetSampleRate,
                                    &SetSampleRate,
                                    &GetClockSources,
                                    &SetClockSource,
                                    &GetSamplePosition,
                                    &GetChannelInfo,
                                    &CreateBuffers,
                                    &DisposeBuffers,
                                    &ControlPanel,
                                    &Future,
                                    &OutputReady};

}  // namespace
}  // namespace trel::virtual_driver

// Makes a driver only for an exact match of the expected class id; otherwise it leaves *out null
// and returns -1. The new object carries one reference for the caller, to be dropped with Release.
TREL_DRIVER_EXPORT int trel_driver_create(const trel_clsid* clsid, trel_driver** out) {
  using namespace trel::virtual_driver;
  *out = nullptr;
  const trel_clsid want = {
      0x5E1D7C3A, 0x9B04, 0x4F6E, {0xA2, 0xC8, 0x3D, 0x7B, 0x1E, 0x9F, 0x0A, 0x42}};
  if (clsid == nullptr || std::memcmp(clsid, &want, sizeof want) != 0) return -1;
  auto* v = new VirtualDriver;
  v->base.vtbl = &kVtable;
  *out = &v->base;
  return 0;
}

// Reports the driver name and class id text through the shared Describe helper.
TREL_DRIVER_EXPORT int trel_driver_describe(char* name, size_t name_size, char* clsid,
                                            size_t clsid_size) {
  return trel::drivers::Describe(trel::virtual_driver::kDriverName, trel::virtual_driver::kClsid,
                                 name, name_size, clsid, clsid_size);
}
