// The device loop: one thread on which every start and stop of the audio
// device happens. It starts the device manager (retrying every second while
// the device fails, logging each distinct failure once), then waits for the
// first of its sources: a reload request without driver, the driver's
// reset, a routing change, the stop request, and the sources that the web
// server, the parameters and the window connect through DeviceLoopHooks.
//
// Thread contract: Start and Stop from the main thread; the hooks' queues
// from any thread; the counters from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "devices/driver_device_manager.h"
#include "devices/product_roles.h"
#include "devices/web_view.h"
#include "platform/sync/signals.h"

namespace trel::app {

// The loop's outside sources and effects. An absent queue never fires; an
// absent function does nothing.
struct DeviceLoopHooks {
  sync::Latch* window_ready = nullptr;  // none: the window counts as ready
  sync::Rendezvous<std::string>* web_server_restart = nullptr;
  sync::Rendezvous<std::string>* theme_change = nullptr;
  sync::Rendezvous<std::string>* parameter_change = nullptr;
  // A web-socket event (Cmd, Data) to the external server's clients.
  std::function<void(const std::string&, const std::string&)> send_event;
  std::function<void()> start_web_server;
  std::function<void()> stop_web_server;
  std::chrono::milliseconds retry_interval{1000};
};

class DeviceLoop {
 public:
  DeviceLoop(devices::DriverDeviceManager& manager, devices::ProcessInfo& product,
             devices::ProcessDevice& device_role, devices::WebView& window, std::string device_use,
             DeviceLoopHooks hooks = {});
  ~DeviceLoop();
  DeviceLoop(const DeviceLoop&) = delete;
  DeviceLoop& operator=(const DeviceLoop&) = delete;

  void Start();
  // Sends the stop request (waiting until the loop takes it) and waits for
  // the loop to end; the driver is stopped by then. Idempotent.
  void Stop();

  // What the loop has done so far: start attempts, successful starts,
  // reloads (reset or reload request).
  struct Counters {
    int attempts = 0;
    int starts = 0;
    int reloads = 0;
  };
  Counters GetCounters() const;
  // Waits until `done` holds for the counters, up to `timeout`.
  bool WaitFor(const std::function<bool(const Counters&)>& done,
               std::chrono::milliseconds timeout) const;

 private:
  void Run();
  // Starts the device until it runs; false when the stop request came.
  bool StartUntilRunning();
  // Waits for the sources while the device runs; false on the stop request.
  bool WaitEvents();
  void Reload(bool driver_reset);
  void StopDevice();
  void Event(const std::string& command, const std::string& data = "");
  void Count(int Counters::*field);

  devices::DriverDeviceManager& manager_;
  devices::ProcessInfo& product_;
  devices::ProcessDevice& device_role_;
  devices::WebView& window_;
  std::string device_use_;
  DeviceLoopHooks hooks_;
  sync::Rendezvous<std::string> stop_request_;
  std::thread thread_;
  std::string last_error_;
  bool has_error_ = false;
  mutable std::mutex counters_mu_;
  mutable std::condition_variable counters_cv_;
  Counters counters_;
};

}  // namespace trel::app
