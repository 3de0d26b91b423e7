// Real-time: the cycle and its four kinds of task (input, processing, output,
// zero-fill), ordered by the ready and pending counters of the active table.
#include "audiohost/cycle.h"

#include <cstring>
#include <mutex>

#include "audiohost/driver_calls.h"

namespace trel::audiohost {
namespace {

void ProcessingTask(void* context, int32_t instance) noexcept;
void OutputTask(void* context, int32_t g) noexcept;

void* InputHalf(CDriver& d, int32_t c) noexcept {
  return d.buffer_infos[static_cast<size_t>(c)].buffers[d.input_half];
}

void* OutputHalf(CDriver& d, int32_t output) noexcept {
  return d.buffer_infos[static_cast<size_t>(d.input_channels) + static_cast<size_t>(output)]
      .buffers[d.output_half];
}

void InputTask(void* context, int32_t c) noexcept {
  CDriver& d = *static_cast<CDriver*>(context);
  RoutingTable& t = d.Active();
  size_t b = static_cast<size_t>(d.buffer_size);
  float* scratch = d.input_scratch[static_cast<size_t>(c)].Data();
  d.convert_from(InputHalf(d, c), scratch, static_cast<int64_t>(b), d.input_format);
  d.input_queues[static_cast<size_t>(c)].Append(scratch, b);

  const auto& consumers = t.consumers[static_cast<size_t>(c)];
  t.pending[static_cast<size_t>(c)].fetch_add(static_cast<int32_t>(consumers.size()),
                                              std::memory_order_acq_rel);
  for (int32_t i : consumers) {
    int32_t now = t.ready[static_cast<size_t>(i)].fetch_add(1, std::memory_order_acq_rel) + 1;
    // Exactly one input task sees the counter reach `needed`; it queues i.
    if (now == t.needed[static_cast<size_t>(i)]) d.pool->Submit(Task{&ProcessingTask, &d, i});
  }
}

void ProcessingTask(void* context, int32_t i) noexcept {
  CDriver& d = *static_cast<CDriver*>(context);
  RoutingTable& t = d.Active();
  const int32_t p = d.input_channels;
  const int32_t q = d.instance_input_channels;
  const int32_t r = d.instance_output_channels;
  const int32_t m = i * r;
  const size_t chunk = d.chunk_frames;
  const auto& row = t.input_routing[static_cast<size_t>(i)];
  auto routed = [p](int32_t v) { return v >= 0 && v < p; };

  int32_t reference = -1;
  for (int32_t v : row) {
    if (routed(v)) {
      reference = v;
      break;
    }
  }
  if (reference < 0) return;

  const float** inputs = d.input_pointers.data() + static_cast<size_t>(i) * q;
  float** outputs = d.output_pointers.data() + static_cast<size_t>(m);
  const size_t available = d.input_queues[static_cast<size_t>(reference)].Size();
  for (size_t o = 0; available >= o + chunk; o += chunk) {
    for (int32_t j = 0; j < q; ++j) {
      int32_t v = row[static_cast<size_t>(j)];
      inputs[j] = routed(v) ? d.input_queues[static_cast<size_t>(v)].Data() + o : d.silence.Data();
    }
    bool room = true;
    for (int32_t k = 0; k < r; ++k) {
      FloatQueue& out = d.output_queues[static_cast<size_t>(m) + static_cast<size_t>(k)];
      if (t.instance_output_flags[static_cast<size_t>(m) + static_cast<size_t>(k)]) {
        outputs[k] = out.Extend(chunk);
        room = room && outputs[k] != nullptr;
      } else {
        room = room && out.EnsureAtLeast(chunk);
        outputs[k] = out.Data();
      }
    }
    // A queue without room (a broken invariant, already reported): the
    // instance skips the rest of this cycle rather than write past it.
    if (!room) break;
    d.process(d.instances[static_cast<size_t>(i)], inputs, outputs);
  }

  const size_t b = static_cast<size_t>(d.buffer_size);
  for (int32_t k = 0; k < r; ++k) {
    size_t g = static_cast<size_t>(m) + static_cast<size_t>(k);
    if (!t.instance_output_flags[g]) continue;
    FloatQueue& out = d.output_queues[g];
    std::memcpy(d.output_staging[g].Data(), out.Data(), b * sizeof(float));
    out.PopFront(b);
  }

  // The consumer that brings pending[F] to 0 is the last reader of F in this
  // cycle and alone removes the whole chunks all consumers have used.
  const size_t consumed = available - available % chunk;
  for (int32_t v : row) {
    if (!routed(v)) continue;
    if (t.pending[static_cast<size_t>(v)].fetch_sub(1, std::memory_order_acq_rel) == 1) {
      d.input_queues[static_cast<size_t>(v)].PopFront(consumed);
    }
  }

  for (int32_t k = 0; k < r; ++k) {
    if (!t.output_lists[static_cast<size_t>(m) + static_cast<size_t>(k)].empty()) {
      d.pool->Submit(Task{&OutputTask, &d, m + k});
    }
  }
}

void OutputTask(void* context, int32_t g) noexcept {
  CDriver& d = *static_cast<CDriver*>(context);
  const auto& outputs = d.Active().output_lists[static_cast<size_t>(g)];
  const int64_t b = d.buffer_size;
  void* first = OutputHalf(d, outputs[0]);
  d.convert_to(d.output_staging[static_cast<size_t>(g)].Data(), first, b, d.output_format);
  const size_t bytes = static_cast<size_t>(b) * static_cast<size_t>(d.output_sample_bytes);
  for (size_t x = 1; x < outputs.size(); ++x) std::memcpy(OutputHalf(d, outputs[x]), first, bytes);
}

void ZeroFillTask(void* context, int32_t) noexcept {
  CDriver& d = *static_cast<CDriver*>(context);
  const size_t bytes =
      static_cast<size_t>(d.buffer_size) * static_cast<size_t>(d.output_sample_bytes);
  for (int32_t output : d.Active().zero_fill) std::memset(OutputHalf(d, output), 0, bytes);
}

}  // namespace

void RunCycle(CDriver& d, int64_t half) noexcept {
  d.timer.Start(d.switch_stats);
  {
    std::lock_guard lock(d.routing_mu);
    if (d.chunk_frames > 0 && d.pool) {
      d.input_half = half;
      d.output_half = half;
      RoutingTable& t = d.Active();
      t.ready.Zero();
      t.pending.Zero();
      d.tasks.clear();
      for (int32_t c : t.active_inputs) d.tasks.push_back(Task{&InputTask, &d, c});
      d.pool->Submit(d.tasks.data(), d.tasks.size());
      if (!t.zero_fill.empty()) d.pool->Submit(Task{&ZeroFillTask, &d, 0});
      d.pool->Wait();
      if (d.output_ready) calls::OutputReady();
    }
  }
  d.timer.End(d.compute_stats);
}

}  // namespace trel::audiohost
