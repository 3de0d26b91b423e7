// Routing edits, commits and getters; statistics readers.
// Control threads only; the commit takes the routing lock, which the cycle
// holds for its whole length, so a switch happens strictly between cycles.
#include <algorithm>

#include "audiohost/core.h"

namespace trel::audiohost {
namespace {

bool InRange(int32_t v, int32_t count) { return v >= 0 && v < count; }

void ResetQueues(CDriver& d) {
  for (auto& q : d.input_queues) q.Clear();
  uint32_t extra = d.ExtraFrames();
  for (auto& q : d.output_queues) q.FillZeros(extra);
}

// Adds the default routing of instance i to table t.
void AppendInstanceDefaults(CDriver& d, RoutingTable& t, int32_t i) {
  int32_t q = d.instance_input_channels;
  int32_t r = d.instance_output_channels;
  std::vector<int32_t> row(static_cast<size_t>(q));
  for (int32_t j = 0; j < q; ++j) row[static_cast<size_t>(j)] = i * q + j;
  t.input_routing.push_back(std::move(row));
  for (int32_t k = 0; k < r; ++k) {
    t.instance_output_flags.push_back(0);
    t.output_lists.emplace_back();
    int32_t g = i * r + k;
    if (g < static_cast<int32_t>(t.output_routing.size())) {
      t.output_routing[static_cast<size_t>(g)] = g;
    }
  }
}

void Derive(CDriver& d, RoutingTable& t) {
  int32_t p = d.input_channels;
  int32_t s = static_cast<int32_t>(t.output_routing.size());
  int32_t n = static_cast<int32_t>(t.input_routing.size());
  int32_t r = d.instance_output_channels;
  int32_t g_count = n * r;

  t.input_used.assign(static_cast<size_t>(p), 0);
  for (const auto& row : t.input_routing)
    for (int32_t v : row)
      if (InRange(v, p)) t.input_used[static_cast<size_t>(v)] = 1;

  t.instance_output_flags.assign(static_cast<size_t>(g_count), 0);
  for (int32_t v : t.output_routing)
    if (InRange(v, g_count)) t.instance_output_flags[static_cast<size_t>(v)] = 1;

  t.active_inputs.clear();
  for (int32_t c = 0; c < p; ++c)
    if (t.input_used[static_cast<size_t>(c)]) t.active_inputs.push_back(c);

  t.consumers.assign(static_cast<size_t>(p), {});
  t.needed.assign(static_cast<size_t>(n), 0);
  for (int32_t i = 0; i < n; ++i) {
    for (int32_t v : t.input_routing[static_cast<size_t>(i)]) {
      if (!InRange(v, p)) continue;
      t.consumers[static_cast<size_t>(v)].push_back(i);
      t.needed[static_cast<size_t>(i)] += 1;
    }
  }

  t.output_lists.assign(static_cast<size_t>(g_count), {});
  for (int32_t dd = 0; dd < s; ++dd) {
    int32_t v = t.output_routing[static_cast<size_t>(dd)];
    if (InRange(v, g_count)) t.output_lists[static_cast<size_t>(v)].push_back(dd);
  }

  t.zero_fill.clear();
  for (int32_t dd = 0; dd < s; ++dd) {
    int32_t v = t.output_routing[static_cast<size_t>(dd)];
    if (InRange(v, g_count) && t.needed[static_cast<size_t>(v / r)] > 0) continue;
    t.zero_fill.push_back(dd);
  }

  t.ready.Resize(static_cast<size_t>(n));
  t.pending.Resize(static_cast<size_t>(p));
}

}  // namespace

void CommitRouting(CDriver& d) {
  std::lock_guard lock(d.routing_mu);
  d.active_table.fetch_xor(1, std::memory_order_acq_rel);
  ResetQueues(d);
}

void SizeRoutingTables(CDriver& d) {
  for (int pass = 0; pass < 2; ++pass) {
    RoutingTable& t = d.Inactive();
    size_t g_count = d.instances.size() * static_cast<size_t>(d.instance_output_channels);
    t.input_used.resize(static_cast<size_t>(d.input_channels), 0);
    t.instance_output_flags.resize(g_count, 0);
    t.output_lists.resize(g_count);
    t.output_routing.resize(static_cast<size_t>(d.output_channels), -1);
    CommitRouting(d);
  }
}

void AddInstance(CDriver* d, trel_instance* instance) {
  if (d == nullptr) return;
  int32_t i = d->InstanceCount();
  for (int pass = 0; pass < 2; ++pass) {
    AppendInstanceDefaults(*d, d->Inactive(), i);
    CommitRouting(*d);
  }
  d->instances.push_back(instance);
}

int32_t ChangeInput(CDriver* d, int32_t instance, int32_t channel, int32_t input) {
  if (d == nullptr) return kAseNotPresent;
  if (!InRange(instance, d->InstanceCount()) || !InRange(channel, d->instance_input_channels) ||
      input >= d->input_channels) {
    return kOutOfRange;
  }
  d->Inactive().input_routing[static_cast<size_t>(instance)][static_cast<size_t>(channel)] = input;
  return kAseOk;
}

int32_t ChangeOutput(CDriver* d, int32_t output, int32_t instance, uint32_t channel) {
  if (d == nullptr) return kAseNotPresent;
  int32_t r = d->instance_output_channels;
  RoutingTable& t = d->Inactive();
  if (!InRange(output, static_cast<int32_t>(t.output_routing.size())) ||
      instance >= d->InstanceCount() || channel >= static_cast<uint32_t>(r)) {
    return kOutOfRange;
  }
  t.output_routing[static_cast<size_t>(output)] = static_cast<int32_t>(channel) + instance * r;
  return kAseOk;
}

void UpdateRouting(CDriver* d) {
  if (d == nullptr) return;
  Derive(*d, d->Inactive());
  CommitRouting(*d);
}

int32_t GetInputRouting(CDriver* d, int32_t instance, int32_t channel) {
  if (d == nullptr) return -1;
  const RoutingTable& t = d->Active();
  if (!InRange(instance, static_cast<int32_t>(t.input_routing.size())) ||
      !InRange(channel, d->instance_input_channels)) {
    return -1;
  }
  return t.input_routing[static_cast<size_t>(instance)][static_cast<size_t>(channel)];
}

int32_t GetOutputRouting(CDriver* d, int32_t output) {
  if (d == nullptr) return -1;
  const RoutingTable& t = d->Active();
  if (!InRange(output, static_cast<int32_t>(t.output_routing.size()))) return -1;
  return t.output_routing[static_cast<size_t>(output)];
}

int32_t GetInstanceChannelIn(CDriver* d) { return d ? d->instance_input_channels : 0; }
int32_t GetInstanceChannelOut(CDriver* d) { return d ? d->instance_output_channels : 0; }
int32_t GetInstanceCount(CDriver* d) { return d ? d->InstanceCount() : 0; }

StatsMs GetComputeStats_ms(CDriver* d) {
  return d ? d->compute_stats.Read(d->buffer_size, d->sample_rate) : StatsMs{};
}
StatsMs GetSwitchStats_ms(CDriver* d) {
  return d ? d->switch_stats.Read(d->buffer_size, d->sample_rate) : StatsMs{};
}

void ResetStats(CDriver* d) {
  if (d == nullptr) return;
  d->compute_stats.MarkReset();
  d->switch_stats.MarkReset();
}

}  // namespace trel::audiohost
