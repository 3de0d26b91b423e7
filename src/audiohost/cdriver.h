// CDriver: the core's object for one loaded driver, shared by discovery and
// loading, configuration, the real-time cycle, routing and statistics.
//
// Thread contract: created and destroyed on the control thread that loads
// and frees the driver. Configuration fields are written by control threads
// before the driver starts; while it runs, the cycle (driver thread and
// workers) reads them, and control threads touch only the inactive routing
// table, the table switch (table_switch.h) and the statistics readers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "audiohost/float_queue.h"
#include "audiohost/routing_table.h"
#include "audiohost/statistics.h"
#include "audiohost/table_switch.h"
#include "audiohost/worker_pool.h"
#include "trel/abi/driver.h"
#include "trel/abi/processing_library.h"

namespace trel::audiohost {

struct DriverInformation {
  int32_t asio_version = 0;
  int32_t driver_version = 0;
  char name[32] = {};
  char error_message[124] = {};
  void* system_reference = nullptr;
};

struct CDriver {
  DriverInformation info;
  int32_t last_error = 0;
  bool buffers_created = false;
  uint64_t owner = 0;
  uint32_t sample_rate = 0;
  uint32_t chunk_frames = 0;
  int32_t input_channels = 0;
  int32_t output_channels = 0;
  bool output_ready = false;
  int32_t buffer_size = 0;
  int32_t input_sample_type = -1;
  int32_t output_sample_type = -1;
  std::vector<trel_buffer_info> buffer_infos;    // inputs first
  std::vector<trel_channel_info> channel_infos;  // same order
  int32_t input_format = 0;
  int32_t output_format = 0;
  int32_t output_sample_bytes = 0;
  int32_t instance_input_channels = 0;
  int32_t instance_output_channels = 0;
  std::vector<FloatQueue> input_queues;   // per driver input
  std::vector<FloatQueue> output_queues;  // per instance output channel
  AlignedBuffer silence;
  std::vector<trel_instance*> instances;
  int64_t input_half = 0;
  int64_t output_half = 0;
  trel_pl_ProcessAudio_Planar_fn process = nullptr;
  trel_pl_AudioConvertFrom_fn convert_from = nullptr;
  trel_pl_AudioConvertTo_fn convert_to = nullptr;
  TableSwitch table_switch;
  RoutingTable tables[2];
  // The table of the running cycle, set at its start (cycle threads only).
  RoutingTable* cycle_table = nullptr;
  // This cycle runs all its tasks on the callback thread (cycle threads only).
  bool cycle_inline = false;
  // Processing time of the running cycle, summed over its instances, and
  // the callback thread's running estimate of it.
  std::atomic<int64_t> cycle_processing_ns{0};
  int64_t processing_estimate_ns = 0;
  // The helpers are woken only when the processing they would take over
  // (all but one instance's share) is estimated above this: a wake costs
  // 20-40 us here before the helper runs, and it starts with cold caches.
  int64_t share_above_ns = 80'000;
  Accumulator compute_stats;
  Accumulator switch_stats;
  CycleTimer timer;
  std::unique_ptr<WorkerPool> pool;

  // Per instance, the pointer arrays handed to the processing entry (sized
  // at start: n * q and n * r).
  std::vector<const float*> input_pointers;
  std::vector<float*> output_pointers;

  RoutingTable& Active() noexcept { return tables[table_switch.ActiveIndex()]; }
  RoutingTable& Inactive() noexcept { return tables[table_switch.ActiveIndex() ^ 1]; }
  int32_t InstanceCount() const noexcept { return static_cast<int32_t>(instances.size()); }
  // Frames of extra latency: one chunk when the buffer is not a whole number
  // of chunks.
  uint32_t ExtraFrames() const noexcept {
    if (chunk_frames == 0 || buffer_size <= 0) return 0;
    return static_cast<uint32_t>(buffer_size) % chunk_frames != 0 ? chunk_frames : 0;
  }
};

}  // namespace trel::audiohost
