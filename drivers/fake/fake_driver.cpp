// The fake driver: a scriptable driver object for tests. Answers come from
// the script of fake_control.h; buffer switches run when the test asks.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver_entry.h"
#include "fake_control.h"

namespace {

// All of the driver's state lives in one global because the driver hands out a single object. The
// exported getters return pointers straight into script and counters.
struct State {
  trel_fake_script script;
  trel_fake_counters counters;
  const trel_driver_callbacks* callbacks = nullptr;
  // Holds the host's infos, with the buffer pointers filled in by the driver. storage owns the
  // bytes.
  std::vector<trel_buffer_info> buffers;  // as the host asked
  // Two entries per buffer info, half 0 and then half 1.
  std::vector<std::vector<unsigned char>> storage;
  // Advanced by buffer_size after each cycle, and reset to 0 by CreateBuffers.
  int64_t position = 0;
  int32_t buffer_size = 0;
  // Changes only when SetSampleRate's scripted result is 0.
  double rate = 48000;
};

State g;

// The whole script is zeroed first, so every *_result starts at 0, init_error is empty and
// use_time_info is off. Only the non-zero defaults are then set.
void Defaults() {
  trel_fake_script& s = g.script;
  std::memset(&s, 0, sizeof s);
  s.init_ok = 1;
  std::strcpy(s.driver_name, "TREL Fake");
  s.driver_version = 1;
  s.inputs = 2;
  s.outputs = 2;
  s.min_size = 64;
  s.max_size = 1024;
  s.preferred_size = 256;
  s.granularity = 32;
  s.future_overload_result = TREL_ASE_SUCCESS;
  s.future_time_info_result = TREL_ASE_SUCCESS;
  for (int i = 0; i < TREL_FAKE_MAX_CHANNELS; ++i) {
    s.input_types[i] = TREL_ST_FLOAT32_LSB;
    s.output_types[i] = TREL_ST_FLOAT32_LSB;
  }
  std::memset(&g.counters, 0, sizeof g.counters);
}

// Runs Defaults during static initialisation, so a freshly loaded library already holds the
// defaults without a call to reset.
struct Init {
  Init() { Defaults(); }
} g_init;

// Bytes per sample: six listed types give 2, 3 or 8 bytes, and any other type gives 4.
int32_t Width(int32_t type) {
  switch (type) {
    case 0:
    case 16:
      return 2;
    case 1:
    case 17:
      return 3;
    case 4:
    case 20:
      return 8;
    default:
      return 4;
  }
}

// Offers no interfaces. out is cleared and -1 is returned.
int32_t QueryInterface(trel_driver*, const trel_clsid*, void** out) {
  *out = nullptr;
  return -1;
}
// References are not counted. The object is static and never freed, so Release only counts the
// call.
uint32_t AddRef(trel_driver*) { return 1; }
uint32_t Release(trel_driver*) {
  g.counters.released++;
  return 0;
}
trel_bool InitOp(trel_driver*, void*) {
  g.counters.inits++;
  return g.script.init_ok;
}
// The sizes 32 and 124 match the script's name and error fields. snprintf truncates longer text.
void GetDriverName(trel_driver*, char* name) {
  std::snprintf(name, 32, "%s", g.script.driver_name);
}
int32_t GetDriverVersion(trel_driver*) { return g.script.driver_version; }
void GetErrorMessage(trel_driver*, char* text) {
  std::snprintf(text, 124, "%s", g.script.init_error);
}
int32_t Start(trel_driver*) {
  g.counters.starts++;
  return g.script.start_result;
}
int32_t Stop(trel_driver*) {
  g.counters.stops++;
  return 0;
}
// The counts are written even when the scripted result reports a failure.
int32_t GetChannels(trel_driver*, int32_t* inputs, int32_t* outputs) {
  *inputs = g.script.inputs;
  *outputs = g.script.outputs;
  return g.script.get_channels_result;
}
// Both latencies report the current buffer size, which is 0 before CreateBuffers.
int32_t GetLatencies(trel_driver*, int32_t* input, int32_t* output) {
  *input = *output = g.buffer_size;
  return 0;
}
int32_t GetBufferSize(trel_driver*, int32_t* mn, int32_t* mx, int32_t* pref, int32_t* gran) {
  *mn = g.script.min_size;
  *mx = g.script.max_size;
  *pref = g.script.preferred_size;
  *gran = g.script.granularity;
  return g.script.get_buffer_size_result;
}
int32_t CanSampleRate(trel_driver*, double) { return g.script.can_sample_rate_result; }
int32_t GetSampleRate(trel_driver*, double* rate) {
  *rate = g.rate;
  return 0;
}
// last_rate records every request, including rejected ones.
int32_t SetSampleRate(trel_driver*, double rate) {
  g.counters.last_rate = rate;
  if (g.script.set_sample_rate_result == 0) g.rate = rate;
  return g.script.set_sample_rate_result;
}
// Reports a single source, "Internal", as the current one. count must be at least 1 on entry and
// is set to 1.
int32_t GetClockSources(trel_driver*, trel_clock_source* clocks, int32_t* count) {
  if (*count < 1) return TREL_ASE_INVALID_PARAMETER;
  std::memset(clocks, 0, sizeof *clocks);
  clocks->is_current_source = 1;
  std::strcpy(clocks->name, "Internal");
  *count = 1;
  return 0;
}
int32_t SetClockSource(trel_driver*, int32_t) { return 0; }
int32_t GetSamplePosition(trel_driver*, int64_t* position, int64_t* time_ns) {
  *position = g.position;
  *time_ns = 0;
  return 0;
}
// A scripted failure is returned first. After that the channel must lie within the script's count
// and the array size. Names are 1-based, so input channel 0 becomes "Fake In 1".
int32_t GetChannelInfo(trel_driver*, trel_channel_info* info) {
  if (g.script.channel_info_result != 0) return g.script.channel_info_result;
  int32_t count = info->is_input ? g.script.inputs : g.script.outputs;
  if (info->channel < 0 || info->channel >= count || info->channel >= TREL_FAKE_MAX_CHANNELS) {
    return TREL_ASE_INVALID_PARAMETER;
  }
  info->is_active = 1;
  info->channel_group = 0;
  info->type =
      info->is_input ? g.script.input_types[info->channel] : g.script.output_types[info->channel];
  std::snprintf(info->name, sizeof info->name, "Fake %s %d", info->is_input ? "In" : "Out",
                info->channel + 1);
  return 0;
}
// Each info gets two halves of size*Width(type) bytes, prefilled with 0xAB. For 256 frames of a
// 4-byte type, each half is 1024 bytes. A second call replaces the earlier buffers and frees their
// storage.
int32_t CreateBuffers(trel_driver*, trel_buffer_info* infos, int32_t count, int32_t size,
                      const trel_driver_callbacks* callbacks) {
  if (g.script.create_buffers_result != 0) return g.script.create_buffers_result;
  g.buffers.assign(infos, infos + count);
  g.storage.clear();
  g.buffer_size = size;
  for (trel_buffer_info& b : g.buffers) {
    int32_t type =
        b.is_input ? g.script.input_types[b.channel_num] : g.script.output_types[b.channel_num];
    for (int half = 0; half < 2; ++half) {
      g.storage.emplace_back(static_cast<size_t>(size) * static_cast<size_t>(Width(type)), 0xAB);
      // Growing storage moves the inner vectors, but their heap blocks stay where they are, so
      // this pointer remains valid.
      b.buffers[half] = g.storage.back().data();
    }
  }
  // The pointers are copied back into the host's own array, which is where the host reads them.
  for (int32_t i = 0; i < count; ++i) {
    infos[i].buffers[0] = g.buffers[static_cast<size_t>(i)].buffers[0];
    infos[i].buffers[1] = g.buffers[static_cast<size_t>(i)].buffers[1];
  }
  g.callbacks = callbacks;
  g.position = 0;
  return 0;
}
// Clearing callbacks makes trel_fake_cycle return -1 and trel_fake_message return 0 until buffers
// are created again.
int32_t DisposeBuffers(trel_driver*) {
  g.counters.disposes++;
  g.callbacks = nullptr;
  g.buffers.clear();
  g.storage.clear();
  return 0;
}
int32_t ControlPanel(trel_driver*) {
  g.counters.control_panels++;
  return g.script.control_panel_result;
}
// Only these two selectors are scripted. Every other selector gets TREL_ASE_NOT_PRESENT.
int32_t Future(trel_driver*, int32_t selector, void*) {
  if (selector == TREL_FUTURE_CAN_REPORT_OVERLOAD) return g.script.future_overload_result;
  if (selector == TREL_FUTURE_CAN_TIME_INFO) return g.script.future_time_info_result;
  return TREL_ASE_NOT_PRESENT;
}
int32_t OutputReady(trel_driver*) {
  g.counters.output_ready_calls++;
  return g.script.output_ready_result;
}

// The initialiser is positional, so its order must follow the fields of trel_driver_vtable.
const trel_driver_vtable kVtable = {&QueryInterface,  &AddRef,         &Release,
                                    &InitOp,          &GetDriverName,  &GetDriverVersion,
                                    &GetErrorMessage, &Start,          &Stop,
                                    &GetChannels,     &GetLatencies,   &GetBufferSize,
                                    &CanSampleRate,   &GetSampleRate,  &SetSampleRate,
                                    &GetClockSources, &SetClockSource, &GetSamplePosition,
                                    &GetChannelInfo,  &CreateBuffers,  &DisposeBuffers,
                                    &ControlPanel,    &Future,         &OutputReady};

// Every successful create hands out this same object.
trel_driver g_object = {&kVtable};

}  // namespace

// A null or non-matching class id fails with -1 before the script is read, so create_result
// applies only to this driver's id. created counts only the successes.
TREL_DRIVER_EXPORT int trel_driver_create(const trel_clsid* clsid, trel_driver** out) {
  *out = nullptr;
  const trel_clsid want = {
      0x7A3F0C1E, 0x5B2D, 0x4E8A, {0x9C, 0x61, 0x0F, 0x2D, 0x3B, 0x4A, 0x5C, 0x6D}};
  if (clsid == nullptr || std::memcmp(clsid, &want, sizeof want) != 0) return -1;
  if (g.script.create_result != 0) return g.script.create_result;
  g.counters.created++;
  *out = &g_object;
  return 0;
}

TREL_DRIVER_EXPORT int trel_driver_describe(char* name, size_t name_size, char* clsid,
                                            size_t clsid_size) {
  return trel::drivers::Describe("TREL Fake", TREL_FAKE_CLSID, name, name_size, clsid, clsid_size);
}

TREL_DRIVER_EXPORT trel_fake_script* trel_fake_get_script(void) { return &g.script; }
TREL_DRIVER_EXPORT trel_fake_counters* trel_fake_get_counters(void) { return &g.counters; }
TREL_DRIVER_EXPORT void trel_fake_reset(void) { Defaults(); }

// Uses the time-info callback or the plain switch, as the script says, and then advances the
// position. With a buffer size of 256, the third cycle reports position 512.
TREL_DRIVER_EXPORT int trel_fake_cycle(int32_t half) {
  if (g.callbacks == nullptr) return -1;
  if (g.script.use_time_info) {
    // Zeroed so that only the sample position and its valid flag carry values.
    trel_time time;
    std::memset(&time, 0, sizeof time);
    time.time_info.sample_position = g.position;
    time.time_info.flags = TREL_TIME_SAMPLE_POSITION_VALID;
    g.callbacks->bufferSwitchTimeInfo(&time, half, 1);
  } else {
    g.callbacks->bufferSwitch(half, 1);
  }
  g.position += g.buffer_size;
  return 0;
}

// half & 1 maps any half to 0 or 1. Returns null when the channel was not among the host's
// buffers.
TREL_DRIVER_EXPORT void* trel_fake_buffer(trel_bool is_input, int32_t channel, int32_t half) {
  for (const trel_buffer_info& b : g.buffers) {
    if ((b.is_input != 0) == (is_input != 0) && b.channel_num == channel)
      return b.buffers[half & 1];
  }
  return nullptr;
}

// Forwards to the host's message callback with null extras. Returns 0 when no buffers exist.
TREL_DRIVER_EXPORT int32_t trel_fake_message(int32_t selector, int32_t value) {
  if (g.callbacks == nullptr) return 0;
  return g.callbacks->asioMessage(selector, value, nullptr, nullptr);
}

// Only notifies the host. The driver's own rate is left unchanged.
TREL_DRIVER_EXPORT void trel_fake_rate_changed(double rate) {
  if (g.callbacks != nullptr) g.callbacks->sampleRateDidChange(rate);
}
