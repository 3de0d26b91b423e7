// Real-time: the cycle and its four kinds of task (input, processing, output,
// zero-fill), ordered by the ready and pending counters of the cycle's
// routing table. The driver's callback thread converts the inputs itself,
// queuing each instance as its inputs are ready, then runs queued tasks
// until the cycle is done; workers share the cycle only when the processing
// they would take over is worth their wake.
#include "audiohost/cycle.h"

#include <cstring>

#include "audiohost/clock.h"
#include "audiohost/driver_calls.h"
#include "audiohost/invariant.h"

namespace trel::audiohost {
namespace {

void ProcessingTask(void* context, int32_t instance) noexcept;
void OutputTask(void* context, int32_t instance_output) noexcept;

void* InputHalf(const CDriver& d, int32_t input) noexcept {
  return d.buffer_infos[static_cast<size_t>(input)].buffers[d.input_half];
}

void* OutputHalf(const CDriver& d, int32_t output) noexcept {
  return d.buffer_infos[static_cast<size_t>(d.input_channels) + static_cast<size_t>(output)]
      .buffers[d.output_half];
}

// The start state of a routing: input queues empty, output queues holding
// the extra latency in zeros.
void ResetQueues(CDriver& d) noexcept {
  for (auto& queue : d.input_queues) queue.Clear();
  const uint32_t extra = d.ExtraFrames();
  for (auto& queue : d.output_queues) queue.FillZeros(extra);
}

// Queues a task, or runs it at once when this cycle runs on one thread
// alone: the order the counters give stays the same, without the ring.
void Dispatch(CDriver& d, const Task& task, WorkerPool::Wake wake) noexcept {
  if (d.cycle_inline) {
    task.run(task.context, task.argument);
  } else {
    d.pool->Submit(task, wake);
  }
}

// Converts the driver's input half straight into the end of its queue.
void InputTask(void* context, int32_t input) noexcept {
  CDriver& d = *static_cast<CDriver*>(context);
  RoutingTable& table = *d.cycle_table;
  const auto frames = static_cast<size_t>(d.buffer_size);
  FloatQueue& queue = d.input_queues[static_cast<size_t>(input)];
  if (float* end = queue.Grow(frames)) {
    d.convert_from(InputHalf(d, input), end, static_cast<int64_t>(frames), d.input_format);
  }

  const auto& consumers = table.consumers[static_cast<size_t>(input)];
  table.pending[static_cast<size_t>(input)].fetch_add(static_cast<int32_t>(consumers.size()),
                                                      std::memory_order_acq_rel);
  for (int32_t instance : consumers) {
    const int32_t converted =
        table.ready[static_cast<size_t>(instance)].fetch_add(1, std::memory_order_acq_rel) + 1;
    // Exactly one input task sees the counter reach `needed`; it queues the
    // instance.
    if (converted == table.needed[static_cast<size_t>(instance)]) {
      Dispatch(d, Task{&ProcessingTask, &d, instance}, WorkerPool::Wake::kSurplus);
    }
  }
}

// NOLINTNEXTLINE(readability-function-size): the steps of one instance's cycle, in order
void ProcessingTask(void* context, int32_t instance) noexcept {
  CDriver& d = *static_cast<CDriver*>(context);
  RoutingTable& table = *d.cycle_table;
  const int32_t driver_inputs = d.input_channels;
  const int32_t channels_in = d.instance_input_channels;
  const int32_t channels_out = d.instance_output_channels;
  const size_t first_output = static_cast<size_t>(instance) * static_cast<size_t>(channels_out);
  const size_t chunk = d.chunk_frames;
  const auto& row = table.input_routing[static_cast<size_t>(instance)];
  auto routed = [driver_inputs](int32_t input) { return input >= 0 && input < driver_inputs; };

  int32_t reference = -1;
  for (int32_t input : row) {
    if (routed(input)) {
      reference = input;
      break;
    }
  }
  if (reference < 0) return;

  const int64_t started = MonotonicNs();
  const float** inputs = d.input_pointers.data() + static_cast<size_t>(instance) * channels_in;
  float** outputs = d.output_pointers.data() + first_output;
  const size_t available = d.input_queues[static_cast<size_t>(reference)].Size();
  for (size_t offset = 0; available >= offset + chunk; offset += chunk) {
    for (int32_t channel = 0; channel < channels_in; ++channel) {
      const int32_t input = row[static_cast<size_t>(channel)];
      inputs[channel] = routed(input) ? d.input_queues[static_cast<size_t>(input)].Data() + offset
                                      : d.silence.Data();
    }
    bool room = true;
    for (int32_t channel = 0; channel < channels_out; ++channel) {
      const size_t instance_output = first_output + static_cast<size_t>(channel);
      FloatQueue& queue = d.output_queues[instance_output];
      if (table.instance_output_flags[instance_output]) {
        outputs[channel] = queue.Extend(chunk);
        room = room && outputs[channel] != nullptr;
      } else {
        room = room && queue.EnsureAtLeast(chunk);
        outputs[channel] = queue.Data();
      }
    }
    // A queue without room (a broken invariant, already reported): the
    // instance skips the rest of this cycle rather than write past it.
    if (!room) break;
    d.process(d.instances[static_cast<size_t>(instance)], inputs, outputs);
  }
  d.cycle_processing_ns.fetch_add(MonotonicNs() - started, std::memory_order_relaxed);

  // The consumer that brings pending[input] to 0 is the last reader of that
  // input in this cycle and alone removes the whole chunks all consumers
  // have used.
  const size_t consumed = available - available % chunk;
  for (int32_t input : row) {
    if (!routed(input)) continue;
    if (table.pending[static_cast<size_t>(input)].fetch_sub(1, std::memory_order_acq_rel) == 1) {
      d.input_queues[static_cast<size_t>(input)].PopFront(consumed);
    }
  }

  // The output tasks take the first buffer's worth of each routed output
  // queue; this task no longer touches them.
  for (int32_t channel = 0; channel < channels_out; ++channel) {
    const size_t instance_output = first_output + static_cast<size_t>(channel);
    if (!table.output_lists[instance_output].empty()) {
      Dispatch(d, Task{&OutputTask, &d, static_cast<int32_t>(instance_output)},
               WorkerPool::Wake::kNone);
    }
  }
}

// Converts the front of an output queue straight into the first driver
// output it feeds, copies that to the others and removes it from the queue.
void OutputTask(void* context, int32_t instance_output) noexcept {
  CDriver& d = *static_cast<CDriver*>(context);
  const auto& outputs = d.cycle_table->output_lists[static_cast<size_t>(instance_output)];
  FloatQueue& queue = d.output_queues[static_cast<size_t>(instance_output)];
  const auto frames = static_cast<size_t>(d.buffer_size);
  // The queue arithmetic keeps a full buffer here; a shortfall is a broken
  // invariant and the driver then gets silence instead of stale samples.
  const size_t bytes = frames * static_cast<size_t>(d.output_sample_bytes);
  void* first = OutputHalf(d, outputs[0]);
  if (Invariant(queue.Size() >= frames, "output queue shorter than a buffer")) {
    d.convert_to(queue.Data(), first, static_cast<int64_t>(frames), d.output_format);
    queue.PopFront(frames);
  } else {
    std::memset(first, 0, bytes);
  }
  for (size_t other = 1; other < outputs.size(); ++other) {
    std::memcpy(OutputHalf(d, outputs[other]), first, bytes);
  }
}

void ZeroFillTask(void* context, int32_t) noexcept {
  const CDriver& d = *static_cast<const CDriver*>(context);
  const size_t bytes =
      static_cast<size_t>(d.buffer_size) * static_cast<size_t>(d.output_sample_bytes);
  for (int32_t output : d.cycle_table->zero_fill) std::memset(OutputHalf(d, output), 0, bytes);
}

}  // namespace

void RunCycle(CDriver& d, int64_t half) noexcept {
  d.timer.Start(d.switch_stats);
  if (d.chunk_frames > 0 && d.pool) {
    const TableSwitch::CycleStart start = d.table_switch.BeginCycle();
    RoutingTable& table = d.tables[start.active];
    d.cycle_table = &table;
    if (start.reset_queues) {
      ResetQueues(d);
      d.table_switch.QueuesReset();
    }
    d.input_half = half;
    d.output_half = half;
    table.ready.Zero();
    table.pending.Zero();
    // The instances are the work worth sharing: when what helpers would take
    // over is worth a wake, they share it; otherwise (one instance, say) the
    // whole cycle runs here, without the ring and without a wake.
    const int32_t runnable = table.runnable_instances;
    d.cycle_inline = runnable <= 1 || d.pool->Workers() == 0 ||
                     d.processing_estimate_ns / runnable * (runnable - 1) < d.share_above_ns;
    // Helpers that know when the next shared cycle is due are up before it.
    const int64_t period_ns =
        d.sample_rate > 0 ? int64_t{d.buffer_size} * 1'000'000'000 / d.sample_rate : 0;
    d.pool->ExpectCycleAt(d.cycle_inline || period_ns <= 0 ? 0 : d.timer.StartNs() + period_ns);
    // This thread converts the inputs; each queues the instances it
    // completes, so helpers start processing while the rest converts.
    if (!d.cycle_inline) d.pool->WakeHelpers(runnable - 1);
    for (int32_t input : table.active_inputs) InputTask(&d, input);
    if (!table.zero_fill.empty()) ZeroFillTask(&d, 0);
    if (!d.cycle_inline) d.pool->Wait();
    if (d.output_ready) calls::OutputReady();
    d.table_switch.EndCycle();
    // Cycles without processing (a chunk longer than the buffer) leave the
    // estimate as it is.
    const int64_t processing = d.cycle_processing_ns.exchange(0, std::memory_order_relaxed);
    if (processing > 0) d.processing_estimate_ns += (processing - d.processing_estimate_ns) / 8;
  }
  d.timer.End(d.compute_stats);
}

}  // namespace trel::audiohost
