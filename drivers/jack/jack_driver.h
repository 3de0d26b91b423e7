// The JACK driver object: one JACK client with one port per channel, at the
// server's sample rate and period.
//
// Thread contract: the operations come from the host's control thread, one
// at a time, except GetSamplePosition and OutputReady, which the host calls
// inside bufferSwitch on the JACK process thread. Process runs on the JACK
// process thread while the client is active (between Start and Stop) and is
// real-time. JACK's notifications (period and rate changes, xruns, server
// shutdown) arrive on JACK's notification thread; they reach the host's
// asioMessage and sampleRateDidChange only between Start and Stop, under
// notify_mu_, so none arrives once Stop has returned.
#pragma once

#include <jack/jack.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "jack_settings.h"
#include "trel/abi/driver.h"

namespace trel::jack {

inline constexpr const char* kDriverName = "TREL JACK";
inline constexpr const char* kDriverClsid = "{60826AB5-D2EE-4275-AB99-E47DE27032C9}";
inline constexpr trel_clsid kDriverClassId = {
    0x60826AB5, 0xD2EE, 0x4275, {0xAB, 0x99, 0xE4, 0x7D, 0xE2, 0x70, 0x32, 0xC9}};
inline constexpr int32_t kDriverVersion = 1;

// One channel as the process callback sees it: its port and, when the host
// created buffers for it, the two halves (else null: inputs are not read,
// outputs play silence).
struct PortChannel {
  jack_port_t* port = nullptr;
  float* half[2] = {nullptr, nullptr};
};

class JackDriver : public trel_driver {
 public:
  JackDriver();
  ~JackDriver();
  JackDriver(const JackDriver&) = delete;
  JackDriver& operator=(const JackDriver&) = delete;

  uint32_t AddRef();
  uint32_t Release();
  trel_bool Init();
  void GetErrorMessage(char* text) const;
  int32_t Start();
  int32_t Stop();
  int32_t GetChannels(int32_t* inputs, int32_t* outputs) const;
  int32_t GetLatencies(int32_t* input, int32_t* output) const;
  int32_t GetBufferSize(int32_t* min_size, int32_t* max_size, int32_t* preferred,
                        int32_t* granularity) const;
  int32_t CanSampleRate(double rate) const;
  int32_t GetSampleRate(double* rate) const;
  int32_t SetSampleRate(double rate);
  int32_t GetClockSources(trel_clock_source* clocks, int32_t* count) const;
  int32_t SetClockSource(int32_t reference);
  int32_t GetSamplePosition(int64_t* position, int64_t* time_ns) const;
  int32_t GetChannelInfo(trel_channel_info* info) const;
  int32_t CreateBuffers(trel_buffer_info* infos, int32_t count, int32_t buffer_size,
                        const trel_driver_callbacks* callbacks);
  int32_t DisposeBuffers();
  int32_t ControlPanel() const;
  int32_t Future(int32_t selector) const;
  int32_t OutputReady() noexcept;

  // Real-time (jack_process.cpp). ProcessEntry is the JACK process
  // callback (arg: the driver); it runs Process safe from thread cancellation.
  static int ProcessEntry(jack_nframes_t frames, void* arg);
  int Process(jack_nframes_t frames) noexcept;

  // JACK's notification thread.
  void OnPeriod(jack_nframes_t frames);
  void OnRate(jack_nframes_t rate);
  void OnXrun();
  void OnShutdown(const char* reason);

 private:
  void Fail(const std::string& text);
  bool RegisterPorts();
  void AutoConnect();
  void CloseClient();
  // Passes a message to the host while notifications are enabled.
  void Forward(int32_t selector);

  // Real-time helpers (jack_process.cpp).
  void CopyOutputs(int32_t half, jack_nframes_t frames) noexcept;
  void SilenceOutputs(jack_nframes_t frames) noexcept;

  std::atomic<uint32_t> refs_{1};
  JackSettings settings_;
  jack_client_t* client_ = nullptr;
  std::string error_ = "JACK driver not initialised";
  double rate_ = 0;            // the server's rate at init
  jack_nframes_t period_ = 0;  // the server's period at init

  std::vector<PortChannel> inputs_;
  std::vector<PortChannel> outputs_;
  std::vector<float> storage_;  // every buffer half
  const trel_driver_callbacks* callbacks_ = nullptr;
  bool time_info_ = false;
  std::atomic<bool> running_{false};
  std::atomic<bool> server_gone_{false};

  // Process-thread state; read by GetSamplePosition from control threads.
  int32_t half_ = 0;
  std::atomic<int64_t> position_{0};
  std::atomic<int64_t> position_time_ns_{0};
  std::atomic<bool> in_switch_{false};
  bool outputs_copied_ = false;

  std::mutex notify_mu_;
  bool notify_ = false;  // under notify_mu_
};

}  // namespace trel::jack
