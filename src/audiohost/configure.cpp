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

constexpr int kWorkerPriority = 80;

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
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) != 0) {
    const char* line = "Failed to get high priority for processing task";
    if (!log::WriteQueued(log::kWarn, line)) log::Write(log::kWarn, line);
  }
}

// Reads the channel information of every channel of one direction; all must
// share one sample type.
int32_t ReadChannelTypes(CDriver& d, bool inputs, int32_t* type) {
  *type = -1;
  size_t first = inputs ? 0 : static_cast<size_t>(d.input_channels);
  size_t count = static_cast<size_t>(inputs ? d.input_channels : d.output_channels);
  for (size_t x = first; x < first + count; ++x) {
    trel_channel_info& info = d.channel_infos[x];
    info.channel = d.buffer_infos[x].channel_num;
    info.is_input = d.buffer_infos[x].is_input;
    int32_t r = calls::GetChannelInfo(&info);
    if (r != kAseOk) {
      log::Level(log::kError, "ASIOGetChannelInfo failed: {}", r);
      return r;
    }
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

int32_t WorkerThreadCount(int32_t hardware, int32_t instances, int32_t inputs, int32_t outputs) {
  int32_t wanted = std::max({instances, inputs, outputs});
  return std::min(hardware, wanted);
}

int32_t ConfigureDriver(CDriver* d, uint32_t rate, int32_t instance_inputs,
                        int32_t instance_outputs) {
  if (d == nullptr) return kAseNotPresent;
  AskFuture(TREL_FUTURE_CAN_REPORT_OVERLOAD, "overloads");
  AskFuture(TREL_FUTURE_CAN_TIME_INFO, "time info");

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
  d->sample_rate = rate;
  log::Level(log::kVerb4, "sampleRate:{} (OK, supported)", rate);

  r = calls::GetChannels(&d->input_channels, &d->output_channels);
  if (r != kAseOk) {
    log::Level(log::kError, "ASIOGetChannels failed: {}", r);
    return r;
  }
  log::Level(log::kVerb4, "ASIO inputs :{}", d->input_channels);
  log::Level(log::kVerb4, "ASIO outputs:{}", d->output_channels);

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
  d->buffer_size = preferred;
  log::Level(log::kVerb4, "Using ASIO size of {} samples ({:.6g} ms)", preferred,
             static_cast<double>(preferred) * 1000.0 / static_cast<double>(rate));

  const int32_t channels = d->input_channels + d->output_channels;
  d->buffer_infos.assign(static_cast<size_t>(channels), trel_buffer_info{});
  d->channel_infos.assign(static_cast<size_t>(channels), trel_channel_info{});
  for (int32_t x = 0; x < channels; ++x) {
    bool input = x < d->input_channels;
    d->buffer_infos[static_cast<size_t>(x)].is_input = input ? 1 : 0;
    d->buffer_infos[static_cast<size_t>(x)].channel_num = input ? x : x - d->input_channels;
  }

  SetCallbackTarget(d);
  r = calls::CreateBuffers(d->buffer_infos.data(), channels, d->buffer_size, DriverCallbacks());
  if (r != kAseOk) {
    log::Level(log::kError, "ASIOCreateBuffers failed: {}", r);
    return r;
  }
  d->buffers_created = true;

  if ((r = ReadChannelTypes(*d, true, &d->input_sample_type)) != kAseOk) return r;
  if ((r = ReadChannelTypes(*d, false, &d->output_sample_type)) != kAseOk) return r;

  const size_t out_bytes = static_cast<size_t>(d->buffer_size) *
                           static_cast<size_t>(SampleTypeWidth(d->output_sample_type));
  for (int32_t x = d->input_channels; x < channels; ++x) {
    for (void* half : d->buffer_infos[static_cast<size_t>(x)].buffers) {
      if (half != nullptr) std::memset(half, 0, out_bytes);
    }
  }

  d->instance_input_channels = instance_inputs;
  d->instance_output_channels = instance_outputs;
  SizeRoutingTables(*d);

  int32_t hardware = static_cast<int32_t>(std::thread::hardware_concurrency());
  int32_t threads = WorkerThreadCount(hardware > 0 ? hardware : 1, d->InstanceCount(),
                                      d->input_channels, d->output_channels);
  log::Level(log::kInfo, "Working pool with {} threads", threads);
  d->pool = std::make_unique<WorkerPool>(threads, &RaiseWorkerPriority);

  d->tasks.reserve(static_cast<size_t>(d->input_channels));
  return kAseOk;
}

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
  info.name[sizeof info.name - 1] = 0;
  return ::strdup(info.name);
}

}  // namespace

char* GetInputName(CDriver* d, int32_t channel) { return ChannelName(d, channel, true); }
char* GetOutputName(CDriver* d, int32_t channel) { return ChannelName(d, channel, false); }

int32_t StartDriver(CDriver* d, uint32_t chunk_frames) {
  if (d == nullptr) return kAseNotPresent;
  d->chunk_frames = std::max<uint32_t>(chunk_frames, 1);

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

  const size_t b = static_cast<size_t>(d->buffer_size);
  const size_t extra = d->ExtraFrames();
  const size_t g_count =
      d->instances.size() * static_cast<size_t>(std::max(d->instance_output_channels, 0));
  d->input_queues.resize(static_cast<size_t>(d->input_channels));
  for (auto& q : d->input_queues) q.Reserve(b + extra);
  d->output_queues.resize(g_count);
  for (auto& q : d->output_queues) {
    q.Reserve(b + extra);
    q.FillZeros(extra);
  }

  d->silence.Allocate(d->chunk_frames);
  d->input_scratch.clear();
  d->input_scratch.resize(static_cast<size_t>(d->input_channels));
  for (auto& buf : d->input_scratch) buf.Allocate(b);
  d->output_staging.clear();
  d->output_staging.resize(g_count);
  for (auto& buf : d->output_staging) buf.Allocate(b);

  d->input_pointers.assign(d->instances.size() * static_cast<size_t>(d->instance_input_channels),
                           nullptr);
  d->output_pointers.assign(g_count, nullptr);
  if (d->pool)
    d->pool->Reserve(static_cast<size_t>(d->input_channels) + d->instances.size() + g_count + 1);

  UpdateRouting(d);
  ResetStats(d);

  log::Level(log::kVerb5, "Starting ASIO now");
  d->last_error = calls::Start();
  if (d->last_error != kAseOk) {
    log::Level(log::kError, "ASIOStart failed: {}", d->last_error);
    return d->last_error;
  }
  log::Level(log::kVerb5, "ASIO started");
  return kAseOk;
}

}  // namespace trel::audiohost
