// Routing edits, commits and getters; statistics readers.
// Control threads only; the commit goes through the table switch, which
// makes the switch strictly between cycles without the cycle ever waiting.
#include <algorithm>

#include "audiohost/core.h"

namespace trel::audiohost {
namespace {

// Negative values mark an unrouted channel, so they fail here along with values past the count.
bool InRange(int32_t v, int32_t count) { return v >= 0 && v < count; }

// Adds the default routing of a new instance to a table.
void AppendInstanceDefaults(CDriver& d, RoutingTable& table, int32_t instance) {
  // Instance k reads driver inputs from k*channels_in on: with 2 input channels, instance 1 gets
  // inputs 2 and 3 even if the driver has fewer, since Derive skips out-of-range inputs. Driver
  // output k*channels_out + c is set to the instance output with that number only when that driver
  // output exists.
  const int32_t channels_in = d.instance_input_channels;
  const int32_t channels_out = d.instance_output_channels;
  std::vector<int32_t> row(static_cast<size_t>(channels_in));
  for (int32_t channel = 0; channel < channels_in; ++channel) {
    row[static_cast<size_t>(channel)] = instance * channels_in + channel;
  }
  table.input_routing.push_back(std::move(row));
  for (int32_t channel = 0; channel < channels_out; ++channel) {
    table.instance_output_flags.push_back(0);
    table.output_lists.emplace_back();
    const int32_t instance_output = instance * channels_out + channel;
    if (instance_output < static_cast<int32_t>(table.output_routing.size())) {
      table.output_routing[static_cast<size_t>(instance_output)] = instance_output;
    }
  }
}

// NOLINTNEXTLINE(readability-function-size): the derived lists, one after the other
void Derive(CDriver& d, RoutingTable& table) {
  const int32_t driver_inputs = d.input_channels;
  // The output count comes from the table's own size, which SizeRoutingTables sets from
  // output_channels.
  const int32_t driver_outputs = static_cast<int32_t>(table.output_routing.size());
  const int32_t instances = static_cast<int32_t>(table.input_routing.size());
  const int32_t channels_out = d.instance_output_channels;
  const int32_t instance_outputs = instances * channels_out;

  table.input_used.assign(static_cast<size_t>(driver_inputs), 0);
  for (const auto& row : table.input_routing)
    for (int32_t input : row)
      if (InRange(input, driver_inputs)) table.input_used[static_cast<size_t>(input)] = 1;

  table.instance_output_flags.assign(static_cast<size_t>(instance_outputs), 0);
  for (int32_t source : table.output_routing)
    if (InRange(source, instance_outputs))
      table.instance_output_flags[static_cast<size_t>(source)] = 1;

  table.active_inputs.clear();
  for (int32_t input = 0; input < driver_inputs; ++input)
    if (table.input_used[static_cast<size_t>(input)]) table.active_inputs.push_back(input);

  table.consumers.assign(static_cast<size_t>(driver_inputs), {});
  table.needed.assign(static_cast<size_t>(instances), 0);
  for (int32_t instance = 0; instance < instances; ++instance) {
    for (int32_t input : table.input_routing[static_cast<size_t>(instance)]) {
      if (!InRange(input, driver_inputs)) continue;
      table.consumers[static_cast<size_t>(input)].push_back(instance);
      table.needed[static_cast<size_t>(instance)] += 1;
    }
  }
  table.runnable_instances = static_cast<int32_t>(
      std::count_if(table.needed.begin(), table.needed.end(), [](int32_t n) { return n > 0; }));

  table.output_lists.assign(static_cast<size_t>(instance_outputs), {});
  for (int32_t output = 0; output < driver_outputs; ++output) {
    const int32_t source = table.output_routing[static_cast<size_t>(output)];
    if (InRange(source, instance_outputs)) {
      table.output_lists[static_cast<size_t>(source)].push_back(output);
    }
  }

  // zero_fill lists every driver output whose source is out of range or belongs to an instance
  // that reads no input; with 2 output channels per instance, source 5 belongs to instance 2. With
  // 0 output channels InRange fails first, so the division is never reached.
  table.zero_fill.clear();
  for (int32_t output = 0; output < driver_outputs; ++output) {
    const int32_t source = table.output_routing[static_cast<size_t>(output)];
    if (InRange(source, instance_outputs) &&
        table.needed[static_cast<size_t>(source / channels_out)] > 0) {
      continue;
    }
    table.zero_fill.push_back(output);
  }

  // Resizing allocates new counters, which is why it happens here on the inactive table.
  table.ready.Resize(static_cast<size_t>(instances));
  table.pending.Resize(static_cast<size_t>(driver_inputs));
}

}  // namespace

void CommitRouting(CDriver& d) { d.table_switch.Commit(); }

void SizeRoutingTables(CDriver& d) {
  // Each pass edits the inactive table and commits it, so both tables receive the change.
  for (int pass = 0; pass < 2; ++pass) {
    RoutingTable& table = d.Inactive();
    const size_t instance_outputs =
        d.instances.size() * static_cast<size_t>(d.instance_output_channels);
    // resize keeps the existing routing; new driver outputs start at -1, unrouted.
    table.input_used.resize(static_cast<size_t>(d.input_channels), 0);
    table.instance_output_flags.resize(instance_outputs, 0);
    table.output_lists.resize(instance_outputs);
    table.output_routing.resize(static_cast<size_t>(d.output_channels), -1);
    CommitRouting(d);
  }
}

void AddInstance(CDriver* d, trel_instance* instance) {
  if (d == nullptr) return;
  // The new instance's id is the count before it is added, and both tables get its defaults before
  // it is pushed; the remaining derived lists wait for UpdateRouting.
  const int32_t id = d->InstanceCount();
  for (int pass = 0; pass < 2; ++pass) {
    AppendInstanceDefaults(*d, d->Inactive(), id);
    CommitRouting(*d);
  }
  d->instances.push_back(instance);
}

int32_t ChangeInput(CDriver* d, int32_t instance, int32_t channel, int32_t input) {
  if (d == nullptr) return kAseNotPresent;
  // Only the upper bound of input is checked, so a negative input is accepted and unroutes the
  // channel; the edit takes effect at UpdateRouting.
  if (!InRange(instance, d->InstanceCount()) || !InRange(channel, d->instance_input_channels) ||
      input >= d->input_channels) {
    return kOutOfRange;
  }
  d->Inactive().input_routing[static_cast<size_t>(instance)][static_cast<size_t>(channel)] = input;
  return kAseOk;
}

int32_t ChangeOutput(CDriver* d, int32_t output, int32_t instance, uint32_t channel) {
  if (d == nullptr) return kAseNotPresent;
  const int32_t channels_out = d->instance_output_channels;
  RoutingTable& table = d->Inactive();
  // A negative instance passes and, since channel is below channels_out, always yields a negative
  // source: instance -1, channel 1 of 2 gives -1, unrouted.
  if (!InRange(output, static_cast<int32_t>(table.output_routing.size())) ||
      instance >= d->InstanceCount() || channel >= static_cast<uint32_t>(channels_out)) {
    return kOutOfRange;
  }
  table.output_routing[static_cast<size_t>(output)] =
      static_cast<int32_t>(channel) + instance * channels_out;
  return kAseOk;
}

void UpdateRouting(CDriver* d) {
  if (d == nullptr) return;
  Derive(*d, d->Inactive());
  CommitRouting(*d);
}

// The getters read the active table, so they show the committed routing, not edits that have not
// yet gone through UpdateRouting.
int32_t GetInputRouting(CDriver* d, int32_t instance, int32_t channel) {
  if (d == nullptr) return -1;
  const RoutingTable& table = d->Active();
  if (!InRange(instance, static_cast<int32_t>(table.input_routing.size())) ||
      !InRange(channel, d->instance_input_channels)) {
    return -1;
  }
  return table.input_routing[static_cast<size_t>(instance)][static_cast<size_t>(channel)];
}

int32_t GetOutputRouting(CDriver* d, int32_t output) {
  if (d == nullptr) return -1;
  const RoutingTable& table = d->Active();
  if (!InRange(output, static_cast<int32_t>(table.output_routing.size()))) return -1;
  return table.output_routing[static_cast<size_t>(output)];
}

int32_t GetInstanceChannelIn(CDriver* d) { return d ? d->instance_input_channels : 0; }
int32_t GetInstanceChannelOut(CDriver* d) { return d ? d->instance_output_channels : 0; }
int32_t GetInstanceCount(CDriver* d) { return d ? d->InstanceCount() : 0; }

// Period and total are computed from the buffer size and rate at the time of the read.
StatsMs GetComputeStats_ms(CDriver* d) {
  return d ? d->compute_stats.Read(d->buffer_size, d->sample_rate) : StatsMs{};
}
StatsMs GetSwitchStats_ms(CDriver* d) {
  return d ? d->switch_stats.Read(d->buffer_size, d->sample_rate) : StatsMs{};
}

// Each accumulator starts over at its next Add, not here.
void ResetStats(CDriver* d) {
  if (d == nullptr) return;
  d->compute_stats.MarkReset();
  d->switch_stats.MarkReset();
}

}  // namespace trel::audiohost
