// The JACK driver opened directly through its operation table, with a
// host-side stand-in for the four callbacks: each buffer switch copies
// every input half to the output half of the same channel and records what
// the driver told it.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "jack_test_support.h"
#include "trel/abi/driver.h"

namespace trel::jack::testing {

struct HostLog {
  std::atomic<int> switches{0};  // finished
  std::atomic<int> started{0};
  std::atomic<int> stall_ms{0};         // the next switch takes this long
  std::atomic<int> half_errors{0};      // a half that did not alternate
  std::atomic<int> position_errors{0};  // a position that did not advance by the period
  std::atomic<int> time_info_calls{0};
  std::atomic<int> reset_requests{0};
  std::atomic<int> overloads{0};
  std::atomic<int> rate_changes{0};
  std::atomic<int> output_ready_result{-12345};
  int32_t last_half = 1;
  int64_t last_position = -1;
  int32_t period = 0;
  trel_driver* driver = nullptr;
  std::vector<trel_buffer_info> buffers;
  int inputs = 0;
  // Called once per switch on the process thread, after the copy; the
  // test may replace it while the driver runs.
  std::atomic<void (*)()> on_switch{nullptr};
};

inline HostLog g_host;

inline void HostSwitch(int32_t half) {
  HostLog& h = g_host;
  h.started++;
  if (int ms = h.stall_ms.exchange(0); ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  if (half != (h.last_half ^ 1)) h.half_errors++;
  h.last_half = half;
  for (int i = 0; i < h.inputs; ++i) {
    const trel_buffer_info& in = h.buffers[static_cast<size_t>(i)];
    for (const trel_buffer_info& out : h.buffers) {
      if (!out.is_input && out.channel_num == in.channel_num) {
        std::memcpy(out.buffers[half], in.buffers[half],
                    static_cast<size_t>(h.period) * sizeof(float));
      }
    }
  }
  h.output_ready_result = h.driver->vtbl->outputReady(h.driver);
  if (void (*hook)() = h.on_switch.load(std::memory_order_acquire)) hook();
  h.switches++;
}

inline trel_time* HostSwitchTimeInfo(trel_time* time, int32_t half, trel_bool) {
  HostLog& h = g_host;
  h.time_info_calls++;
  const int64_t p = time->time_info.sample_position;
  if (h.last_position >= 0 && p != h.last_position + h.period) h.position_errors++;
  h.last_position = p;
  HostSwitch(half);
  return time;
}

inline void HostPlainSwitch(int32_t half, trel_bool) { HostSwitch(half); }

inline void HostRateChanged(double) { g_host.rate_changes++; }

inline int32_t HostMessage(int32_t selector, int32_t value, void*, double*) {
  switch (selector) {
    case TREL_MSG_SELECTOR_SUPPORTED:
      return value == TREL_MSG_SUPPORTS_TIME_INFO || value == TREL_MSG_RESET_REQUEST ||
                     value == TREL_MSG_OVERLOAD
                 ? 1
                 : 0;
    case TREL_MSG_SUPPORTS_TIME_INFO:
      return 1;
    case TREL_MSG_RESET_REQUEST:
      g_host.reset_requests++;
      return 1;
    case TREL_MSG_OVERLOAD:
      g_host.overloads++;
      return 1;
    default:
      return 0;
  }
}

inline const trel_driver_callbacks kHostCallbacks = {&HostPlainSwitch, &HostRateChanged,
                                                     &HostMessage, &HostSwitchTimeInfo};

// One driver object made by the shared object's factory.
class DirectDriver {
 public:
  DirectDriver() {
    void* lib = ::dlopen(JackDriverPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(lib, nullptr) << ::dlerror();
    if (lib == nullptr) return;
    create_ = reinterpret_cast<trel_driver_create_fn>(::dlsym(lib, "trel_driver_create"));
    describe_ = reinterpret_cast<trel_driver_describe_fn>(::dlsym(lib, "trel_driver_describe"));
    const trel_clsid id = {
        0x60826AB5, 0xD2EE, 0x4275, {0xAB, 0x99, 0xE4, 0x7D, 0xE2, 0x70, 0x32, 0xC9}};
    if (create_ != nullptr) create_(&id, &d_);
  }
  ~DirectDriver() { Release(); }
  DirectDriver(const DirectDriver&) = delete;
  DirectDriver& operator=(const DirectDriver&) = delete;

  void Release() {
    if (d_ != nullptr) d_->vtbl->Release(d_);
    d_ = nullptr;
  }
  trel_driver* operator->() const { return d_; }
  trel_driver* get() const { return d_; }
  const trel_driver_vtable& Ops() const { return *d_->vtbl; }
  trel_driver_create_fn Create() const { return create_; }
  trel_driver_describe_fn Describe() const { return describe_; }

  // Buffers for every channel with the host stand-in, then start.
  int32_t CreateAllBuffers() {
    int32_t in = 0, out = 0;
    Ops().getChannels(d_, &in, &out);
    int32_t mn = 0, mx = 0, pref = 0, gran = 0;
    Ops().getBufferSize(d_, &mn, &mx, &pref, &gran);
    g_host.~HostLog();
    new (&g_host) HostLog();
    g_host.period = pref;
    g_host.driver = d_;
    g_host.inputs = in;
    for (int32_t i = 0; i < in; ++i) g_host.buffers.push_back({1, i, {nullptr, nullptr}});
    for (int32_t i = 0; i < out; ++i) g_host.buffers.push_back({0, i, {nullptr, nullptr}});
    return Ops().createBuffers(d_, g_host.buffers.data(),
                               static_cast<int32_t>(g_host.buffers.size()), pref, &kHostCallbacks);
  }

 private:
  trel_driver_create_fn create_ = nullptr;
  trel_driver_describe_fn describe_ = nullptr;
  trel_driver* d_ = nullptr;
};

}  // namespace trel::jack::testing
