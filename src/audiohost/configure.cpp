// ConfigureDriver and StartDriver, channel counts and names.
// Control thread (the device manager's); the worker threads' start-up hook
// runs on each new worker.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "audiohost/callbacks.h"
#include "audiohost/core.h"
#include "audiohost/driver_calls.h"
#include "audiohost/sample_types.h"
#include "log/log.h"

namespace trel::audiohost {
namespace {

// SCHED_FIFO priority given to each worker thread when it starts.
constexpr int kWorkerPriority = 80;
// What the core accepts from a driver (and from the engine's chunk size):
// beyond these the buffers cannot be sized sensibly, so the device is
// refused instead of the cycle running on broken sizes.
constexpr int32_t kMaxChannels = 4096;
constexpr int32_t kMaxFrames = 65536;

// Asks whether the driver supports an optional feature and only logs the answer. Not-present is
// informational, success is verbose, and any other code is a warning with the code.
void AskFuture(int32_t selector, const char* what) {
  int32_t r = calls::Future(selector, nullptr);
  if (r == kAseNotPresent) {
    log::Level(log::kInfo, "Driver can not report {}", what);
  } else if (r == kAseSuccess) {
    log::Level(log::kVerb5, "Driver will report {}", what);
  } else {
    log::Level(log::kWarn, "Driver can not report {} err:{}", what, r);
  }
}

// Raises the calling worker to real-time priority.
void RaiseWorkerPriority() {
  sched_param param{};
  param.sched_priority = kWorkerPriority;
  // On failure the worker keeps running at its normal priority.
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) {
    // A worker thread never waits for the console.
    (void)log::WriteQueued(log::kWarn, "Failed to get high priority for processing task");
  }
}

// Reads the channel information of every channel of one direction; all must
// share one sample type.
int32_t ReadChannelTypes(CDriver& d, bool inputs, int32_t* type) {
  *type = -1;
  // Inputs and outputs share one channel_infos array, with inputs first. With 2 inputs and 4
  // outputs, the outputs are entries 2 to 5.
  size_t first = inputs ? 0 : static_cast<size_t>(d.input_channels);
  size_t count = static_cast<size_t>(inputs ? d.input_channels : d.output_channels);
  for (size_t x = first; x < first + count; ++x) {
    trel_channel_info& info = d.channel_infos[x];
    // The channel number and direction come from the buffer entries set up before CreateBuffers,
    // so the names and types match the created buffers.
    info.channel = d.buffer_infos[x].channel_num;
    info.is_input = d.buffer_infos[x].is_input;
    int32_t r = calls::GetChannelInfo(&info);
    if (r != kAseOk) {
      log::Level(log::kError, "ASIOGetChannelInfo failed: {}", r);
      return r;
    }
    // The first channel fixes the direction's type, and any later channel with another type aborts
    // with kRefused. A direction with no channels leaves the type at -1.
    if (*type == -1) {
      *type = info.type;
    } else if (info.type != *type) {
      log::Level(log::kError, "{} channels do not have all same format, aborting",
                 inputs ? "Input" : "Output");
      return kRefused;
    }
  }
  return kAseOk;
}

}  // namespace

// For example, 8 hardware threads, 2 instances, 4 inputs and 6 outputs give min(8, 6) = 6 workers.
int32_t WorkerThreadCount(int32_t hardware, int32_t instances, int32_t inputs, int32_t outputs) {
  int32_t wanted = std::max({instances, inputs, outputs});
  return std::min(hardware, wanted);
}

// NOLINTNEXTLINE(readability-function-size): the driver's configuration steps, in their order
int32_t ConfigureDriver(CDriver* d, uint32_t rate, int32_t instance_inputs,
                        int32_t instance_outputs) {
  if (d == nullptr) return kAseNotPresent;
  // Instance channel counts are checked before anything is asked of the driver, so a bad request
  // leaves the driver untouched.
  if (instance_inputs < 0 || instance_inputs > kMaxChannels || instance_outputs < 0 ||
      instance_outputs > kMaxChannels) {
    log::Level(log::kError, "Instance channel counts {}/{} are out of range (0 to {}), aborting",
               instance_inputs, instance_outputs, kMaxChannels);
    return kRefused;
  }
  AskFuture(TREL_FUTURE_CAN_REPORT_OVERLOAD, "overloads");
  AskFuture(TREL_FUTURE_CAN_TIME_INFO, "time info");

  // The rate is first checked with CanSampleRate and only then set. Each failure returns the
  // driver's own code.
  int32_t r = calls::CanSampleRate(static_cast<double>(rate));
  if (r != kAseOk) {
    log::Level(log::kError, "We need samplerate={} but this is not supported by this driver", rate);
    return r;
  }
  r = calls::SetSampleRate(static_cast<double>(rate));
  if (r != kAseOk) {
    log::Level(log::kError, "Setting samplerate={} failed", rate);
    return r;
  }
  // Recorded only after the driver accepted it. The sample-rate callback compares later changes
  // against this value.
  d->sample_rate = rate;
  log::Level(log::kVerb4, "sampleRate:{} (OK, supported)", rate);

  r = calls::GetChannels(&d->input_channels, &d->output_channels);
  if (r != kAseOk) {
    log::Level(log::kError, "ASIOGetChannels failed: {}", r);
    return r;
  }
  log::Level(log::kVerb4, "ASIO inputs :{}", d->input_channels);
  log::Level(log::kVerb4, "ASIO outputs:{}", d->output_channels);
  // Out-of-range driver counts are reset to 0, so the getters and the later steps never see them.
  if (d->input_channels < 0 || d->input_channels > kMaxChannels || d->output_channels < 0 ||
      d->output_channels > kMaxChannels) {
    log::Level(log::kError, "Driver channel counts {}/{} are out of range (0 to {}), aborting",
               d->input_channels, d->output_channels, kMaxChannels);
    d->input_channels = d->output_channels = 0;
    return kRefused;
  }

  // Holds only whether the call returned kAseOk; no error is raised when the driver lacks it.
  d->output_ready = calls::OutputReady() == kAseOk;
  log::Level(log::kVerb4, "ASIOOutputReady is {}supported", d->output_ready ? "" : "not ");

  int32_t min_size, max_size, preferred, granularity;
  r = calls::GetBufferSize(&min_size, &max_size, &preferred, &granularity);
  if (r != kAseOk) {
    log::Level(log::kError, "ASIOGetBufferSize failed: {}", r);
    return r;
  }
  log::Level(log::kVerb4, "ASIO minSize:{}", min_size);
  log::Level(log::kVerb4, "ASIO maxSize:{}", max_size);
  log::Level(log::kVerb4, "ASIO preferredSize:{}", preferred);
  log::Level(log::kVerb4, "ASIO granularity:{}", granularity);
  // Only the preferred size is used; the minimum, maximum and granularity are only logged.
  if (preferred < 1 || preferred > kMaxFrames) {
    log::Level(log::kError, "Driver buffer size {} is out of range (1 to {}), aborting", preferred,
               kMaxFrames);
    return kRefused;
  }
  d->buffer_size = preferred;
  // For example, 256 frames at 48000 Hz is logged as 5.33333 ms.
  log::Level(log::kVerb4, "Using ASIO size of {} samples ({:.6g} ms)", preferred,
             static_cast<double>(preferred) * 1000.0 / static_cast<double>(rate));

  const int32_t channels = d->input_channels + d->output_channels;
  d->buffer_infos.assign(static_cast<size_t>(channels), trel_buffer_info{});
  d->channel_infos.assign(static_cast<size_t>(channels), trel_channel_info{});
  // Numbering restarts for outputs. With 2 inputs, entry 2 is output channel 0.
  for (int32_t x = 0; x < channels; ++x) {
    bool input = x < d->input_channels;
    d->buffer_infos[static_cast<size_t>(x)].is_input = input ? 1 : 0;
    d->buffer_infos[static_cast<size_t>(x)].channel_num = input ? x : x - d->input_channels;
  }

  // CreateBuffers hands the callbacks to the driver, so the target must be set first, or an early
  // callback would find null and be dropped.
  SetCallbackTarget(d);
  r = calls::CreateBuffers(d->buffer_infos.data(), channels, d->buffer_size, DriverCallbacks());
  if (r != kAseOk) {
    log::Level(log::kError, "ASIOCreateBuffers failed: {}", r);
    return r;
  }
  // Set once the driver owns buffers, so the release path knows there are buffers to dispose of.
  d->buffers_created = true;

  // Each direction's sample type is read only after the buffers exist; a mixed or failing
  // direction ends the configuration with that code.
  r = ReadChannelTypes(*d, true, &d->input_sample_type);
  if (r != kAseOk) return r;
  r = ReadChannelTypes(*d, false, &d->output_sample_type);
  if (r != kAseOk) return r;

  // One buffer half in bytes, e.g. 256 frames times a 4-byte sample is 1024 bytes.
  const size_t out_bytes = static_cast<size_t>(d->buffer_size) *
                           static_cast<size_t>(SampleTypeWidth(d->output_sample_type));
  // Both halves of every output buffer start as silence; halves the driver left null are skipped.
  for (int32_t x = d->input_channels; x < channels; ++x) {
    for (void* half : d->buffer_infos[static_cast<size_t>(x)].buffers) {
      if (half != nullptr) std::memset(half, 0, out_bytes);
    }
  }

  d->instance_input_channels = instance_inputs;
  d->instance_output_channels = instance_outputs;
  // The tables can only be sized now, because they depend on both the driver's and the instances'
  // channel counts.
  SizeRoutingTables(*d);

  // hardware_concurrency may return 0, so at least one thread is assumed. The instance count is
  // whatever has been added so far.
  int32_t hardware = static_cast<int32_t>(std::thread::hardware_concurrency());
  int32_t threads = WorkerThreadCount(hardware > 0 ? hardware : 1, d->InstanceCount(),
                                      d->input_channels, d->output_channels);
  log::Level(log::kInfo, "Working pool with {} threads", threads);
  // Each new worker runs RaiseWorkerPriority on its own thread as it starts.
  d->pool = std::make_unique<WorkerPool>(threads, &RaiseWorkerPriority);

  return kAseOk;
}

// A null driver reads as 0 channels and size 0.
int32_t GetChannelIn(CDriver* d) { return d ? d->input_channels : 0; }
int32_t GetChannelOut(CDriver* d) { return d ? d->output_channels : 0; }
int32_t GetSize(CDriver* d) { return d ? d->buffer_size : 0; }

namespace {

char* ChannelName(CDriver* d, int32_t channel, bool input) {
  if (d == nullptr) return nullptr;
  trel_channel_info info{};
  info.channel = channel;
  info.is_input = input ? 1 : 0;
  if (calls::GetChannelInfo(&info) != kAseOk) return nullptr;
  // The last byte is forced to 0, so a name that fills the whole field is still terminated.
  info.name[sizeof info.name - 1] = 0;
  // The caller owns the copy and releases it with free(); any failure gives null.
  return ::strdup(info.name);
}

}  // namespace

char* GetInputName(CDriver* d, int32_t channel) { return ChannelName(d, channel, true); }
char* GetOutputName(CDriver* d, int32_t channel) { return ChannelName(d, channel, false); }

int32_t StartDriver(CDriver* d, uint32_t chunk_frames) {
  if (d == nullptr) return kAseNotPresent;
  // A chunk of 0 passes this check and becomes 1 below.
  if (chunk_frames > static_cast<uint32_t>(kMaxFrames)) {
    log::Level(log::kError, "Chunk of {} frames is out of range (1 to {}), aborting", chunk_frames,
               kMaxFrames);
    return kRefused;
  }
  d->chunk_frames = std::max<uint32_t>(chunk_frames, 1);

  // A zero format means the sample type has no conversion, so the driver is refused before
  // anything is allocated.
  SampleFormat in = FormatOfSampleType(d->input_sample_type);
  if (in.format == 0) {
    log::Level(log::kError, "Unsupported audio format {}, aborting", d->input_sample_type);
    return kRefused;
  }
  SampleFormat out = FormatOfSampleType(d->output_sample_type);
  if (out.format == 0) {
    log::Level(log::kError, "Unsupported audio format {}, aborting", d->output_sample_type);
    return kRefused;
  }
  d->input_format = in.format;
  d->output_format = out.format;
  d->output_sample_bytes = out.bytes;

  // Catches a start without a successful ConfigureDriver: the pool only exists after that
  // configuration ran to its end.
  if (d->buffer_size < 1 || d->instance_input_channels < 0 || d->instance_output_channels < 0 ||
      d->pool == nullptr) {
    log::Level(log::kError, "The driver is not configured, aborting");
    return kRefused;
  }
  // Every queue's room: the cycle keeps input queues below buffer + chunk
  // (less than a chunk left over plus one buffer) and output queues at most
  // buffer + extra, and an instance writes a whole chunk at a time.
  const size_t extra = d->ExtraFrames();
  // For example, a 256-frame buffer with 96-frame chunks leaves 256 % 96 = 64, so extra is 96 and
  // each queue holds 352.
  const size_t room = static_cast<size_t>(d->buffer_size) + extra;
  const size_t instance_outputs =
      d->instances.size() * static_cast<size_t>(d->instance_output_channels);
  bool memory = true;
  d->input_queues.resize(static_cast<size_t>(d->input_channels));
  // Reserve comes first in the expression, so every queue still gets its reservation after an
  // earlier one failed.
  for (auto& q : d->input_queues) memory = q.Reserve(room) && memory;
  d->output_queues.resize(instance_outputs);
  for (auto& q : d->output_queues) {
    memory = q.Reserve(room) && memory;
    // Output queues start with the extra latency as zeros; min keeps the fill within a queue whose
    // reservation failed.
    q.FillZeros(std::min(extra, q.Capacity()));
  }

  // One chunk of silence, shared by the cycle.
  memory = d->silence.Allocate(d->chunk_frames) && memory;

  // Flat per-instance arrays: instance i's pointers start at i times the instance's channel count.
  d->input_pointers.assign(d->instances.size() * static_cast<size_t>(d->instance_input_channels),
                           nullptr);
  d->output_pointers.assign(instance_outputs, nullptr);
  // At most every instance and every instance output are queued in one
  // cycle (the callback thread converts the inputs itself).
  const size_t tasks = d->instances.size() + instance_outputs;
  d->pool->Reserve(tasks);
  // Checks the pool's capacity after Reserve instead of trusting the call, so a short reservation
  // also counts as out of memory.
  memory = memory && d->pool->Capacity() >= tasks;
  if (!memory) {
    log::Level(log::kError, "Not enough memory for the audio buffers, aborting");
    return kAseNoMemory;
  }

  // Commits the routing and clears the statistics before the first cycle can run.
  UpdateRouting(d);
  ResetStats(d);

  log::Level(log::kVerb5, "Starting ASIO now");
  // The start result is kept in last_error as well as returned.
  d->last_error = calls::Start();
  if (d->last_error != kAseOk) {
    log::Level(log::kError, "ASIOStart failed: {}", d->last_error);
    return d->last_error;
  }
  log::Level(log::kVerb5, "ASIO started");
  return kAseOk;
}

}  // namespace trel::audiohost
