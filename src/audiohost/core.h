// The audio host core: a small surface of plain functions over CDriver that
// the driver handle (driver.h) uses. Results are int32 codes: 0 success,
// 0x3F4847A0 success of a future call, driver codes passed through, -1000 no
// driver or feature, -998 parameter out of range, -994 no memory for the
// buffers, -1 refused by the core.
//
// Only one driver is loaded in the process at a time.
// Thread contract: LoadDriver, ConfigureDriver, AddInstance, StartDriver and
// FreeDriver come from one control thread, in that order. Routing edits,
// getters, names, statistics and ControlPanel come from control threads, one
// edit sequence at a time. The cycle runs on the driver's thread and the
// worker pool.
#pragma once

#include <cstdint>

#include "audiohost/cdriver.h"
#include "audiohost/statistics.h"

namespace trel::audiohost {

inline constexpr int32_t kAseOk = 0;
inline constexpr int32_t kAseSuccess = 0x3F4847A0;
inline constexpr int32_t kAseNotPresent = -1000;
inline constexpr int32_t kOutOfRange = -998;
inline constexpr int32_t kRefused = -1;
inline constexpr int32_t kAseNoMemory = -994;

// Discovery (driver_list.cpp, driver_loader.cpp).
int32_t GetDeviceCount();
// A 128-byte text released with free(), or null for an unknown id.
char* GetDeviceName(int32_t index);

// Loading (driver_loader.cpp). Null when the driver could not be loaded;
// otherwise GetError tells whether init succeeded.
CDriver* LoadDriver(const char* name, void* window, uint64_t owner,
                    trel_pl_ProcessAudio_Planar_fn process, trel_pl_AudioConvertFrom_fn from,
                    trel_pl_AudioConvertTo_fn to);
int32_t GetError(CDriver* d);
int32_t ControlPanel(CDriver* d);
void FreeDriver(CDriver* d);

// Configuration (configure.cpp).
int32_t ConfigureDriver(CDriver* d, uint32_t rate, int32_t instance_inputs,
                        int32_t instance_outputs);
int32_t GetChannelIn(CDriver* d);
int32_t GetChannelOut(CDriver* d);
int32_t GetSize(CDriver* d);
// The channel's name (length + 1 bytes, released with free()) or null.
char* GetInputName(CDriver* d, int32_t channel);
char* GetOutputName(CDriver* d, int32_t channel);
int32_t StartDriver(CDriver* d, uint32_t chunk_frames);
// The worker pool's size: the hardware thread count, or fewer when the
// largest of instances, inputs and outputs is smaller.
int32_t WorkerThreadCount(int32_t hardware, int32_t instances, int32_t inputs, int32_t outputs);

// Routing and statistics (routing.cpp).
void AddInstance(CDriver* d, trel_instance* instance);
int32_t ChangeInput(CDriver* d, int32_t instance, int32_t channel, int32_t input);
int32_t ChangeOutput(CDriver* d, int32_t output, int32_t instance, uint32_t channel);
void UpdateRouting(CDriver* d);
int32_t GetInputRouting(CDriver* d, int32_t instance, int32_t channel);
int32_t GetOutputRouting(CDriver* d, int32_t output);
int32_t GetInstanceChannelIn(CDriver* d);
int32_t GetInstanceChannelOut(CDriver* d);
int32_t GetInstanceCount(CDriver* d);
StatsMs GetComputeStats_ms(CDriver* d);
StatsMs GetSwitchStats_ms(CDriver* d);
void ResetStats(CDriver* d);

// Internal to the core: switch tables between two cycles (the first cycle
// on the new table resets the queues); size both tables for the configured
// channel counts.
void CommitRouting(CDriver& d);
void SizeRoutingTables(CDriver& d);

}  // namespace trel::audiohost
