// Thin wrappers over the operations of the loaded driver object. Without a
// loaded driver each returns -1000 and zeroes its output values (channel
// information then reads "None", group -1).
//
// Thread contract: control threads, one at a time, except SamplePosition and
// OutputReady, which the cycle calls on the driver's thread (real-time,
// noexcept). The current driver object is process-wide: only one driver is
// loaded at a time.
#pragma once

#include <cstdint>

#include "trel/abi/driver.h"

namespace trel::audiohost {

// The process-wide current driver object (null when none).
trel_driver* CurrentDriverObject() noexcept;
void SetCurrentDriverObject(trel_driver* object) noexcept;

namespace calls {

bool Init(void* system_handle);
void GetDriverName(char* name);  // 32 bytes
int32_t GetDriverVersion();
void GetErrorMessage(char* text);  // 124 bytes
int32_t Start();
int32_t Stop();
int32_t GetChannels(int32_t* inputs, int32_t* outputs);
int32_t GetBufferSize(int32_t* min_size, int32_t* max_size, int32_t* preferred,
                      int32_t* granularity);
int32_t CanSampleRate(double rate);
int32_t SetSampleRate(double rate);
int32_t GetChannelInfo(trel_channel_info* info);
int32_t CreateBuffers(trel_buffer_info* infos, int32_t count, int32_t size,
                      const trel_driver_callbacks* callbacks);
int32_t DisposeBuffers();
int32_t ControlPanel();
int32_t Future(int32_t selector, void* opt);
int32_t SamplePosition(int64_t* position, int64_t* time_ns) noexcept;
int32_t OutputReady() noexcept;

}  // namespace calls
}  // namespace trel::audiohost
