// Driver: the application's handle on one loaded audio driver. It owns the
// core's CDriver, turns the core's codes into errors, copies texts into
// strings and carries two signals for the main loop: Reset (closed once when
// the device must be reloaded) and DoUpdateRouting (one value per live
// routing change).
//
// Thread contract: Load, Configure, Start and Close on the main loop's
// thread; routing, names and statistics from the threads that serve the
// user, one at a time. Driver messages arrive on the driver's thread through
// asioDriverMessage and only touch the reset signal and the log.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/sync/signals.h"
#include "trel/abi/processing_library.h"

namespace trel::audiohost {

// The core's object for the loaded driver; only the core sees inside it.
struct CDriver;

// The Reset latch (closed once) and the DoUpdateRouting rendezvous are the
// platform's signals, which the main loop waits on with its other sources.
using sync::Latch;
using sync::Rendezvous;

// Timing statistics of the cycle in milliseconds: minimum, maximum,
// average, deviation, period and total, in that order.
struct StatsMs {
  double minimum = 0;
  double maximum = 0;
  double average = 0;
  double deviation = 0;
  double period = 0;
  double total = 0;
};

using AsioError = int32_t;

// Every error made from a core code; Code() is the code.
inline constexpr Sentinel kAsioError{"ASIO error"};
inline constexpr Sentinel kLoadDriverFailed{"LoadDriver failed"};
inline constexpr Sentinel kControlPanelFailed{"Failed to open ASIO control panel"};

// "ASIO error %d (0x%x)": -1000 reads "ASIO error -1000 (0x-3e8)".
Error MakeAsioError(AsioError code);
// 0 and 0x3F4847A0 are success; anything else an error carrying the code.
Status CheckAsio(int32_t code);

// The display names of the installed drivers, in list order.
std::vector<std::string> DeviceList();

class Driver {
 public:
  Driver() = default;
  ~Driver() { Close(); }
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  Status Load(std::string_view name, void* window, trel_pl_ProcessAudio_Planar_fn process,
              trel_pl_AudioConvertFrom_fn from, trel_pl_AudioConvertTo_fn to);
  // Frees the driver; idempotent. The signals stay as they are.
  void Close();
  bool IsOpen() const { return handle_ != 0; }

  Status Configure(uint32_t rate, uint32_t instance_inputs, uint32_t instance_outputs);
  Status ControlPanel();
  int ChannelIn() const;
  int ChannelOut() const;
  int GetSize() const;
  int GetInstanceCount() const;
  int GetInstanceChannelIn() const;
  int GetInstanceChannelOut() const;
  // Channels without a name are left out.
  std::vector<std::string> GetInputsName() const;
  std::vector<std::string> GetOutputsName() const;

  void AddInstance(trel_instance* instance);
  int GetInputRouting(int instance, int channel) const;
  // (instance, channel), or (-1, -1) when nothing feeds the output.
  std::pair<int, int> GetOutputRouting(int output) const;
  Status ChangeInput(int instance, int channel, int input);
  Status ChangeOutput(int output, int instance, int channel);
  void UpdateRouting();
  Status Start(uint32_t chunk_frames);

  StatsMs GetComputeStats_ms() const;
  StatsMs GetSwitchStats_ms() const;
  void ResetStats();

  // Closes Reset at most once per Load.
  void RequestReset();

  // Made anew by each successful Load; null before the first.
  std::shared_ptr<Latch> Reset() const;
  std::shared_ptr<Rendezvous<std::string>> DoUpdateRouting() const;

  CDriver* Core() const { return c_; }
  uint64_t Handle() const { return handle_; }

 private:
  CDriver* c_ = nullptr;
  uint64_t handle_ = 0;
  std::shared_ptr<Latch> reset_;
  std::shared_ptr<Rendezvous<std::string>> do_update_routing_;
  mutable std::mutex reset_mu_;
  bool reset_closed_ = false;
};

}  // namespace trel::audiohost
