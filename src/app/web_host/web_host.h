// The web side of the program: what the servers need from the product, the
// main process and the device manager, and the two servers themselves (the
// local one for the window, the external one for browsers) with the device
// loop's hooks that start, stop and reach the external one.
//
//   WebHost web(product, main_process, manager, parameters, /*headless=*/true);
//   auto local = web.StartLocalServer();          // start-up, main thread
//   DeviceLoop loop(..., web.DeviceLoopHooks());  // the loop drives the external server
//
// Thread contract: construction and StartLocalServer on the main thread;
// the hooks on the device loop's thread (SendEvent from any thread); the
// adapters from the servers' connection tasks.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/device_loop.h"
#include "app/product/process_haldrin.h"
#include "config/parameters/parameters_manager.h"
#include "devices/driver_device_manager.h"
#include "devices/main_process.h"
#include "web/dispatch.h"
#include "web/local_server.h"
#include "web/server_handler.h"
#include "web/web_server.h"

namespace trel::app {

// The device manager as the channel's dispatch sees it: its commands, its
// parameters as JSON, and what a user who is not logged in may do on it.
class DeviceCommandsForWeb : public web::DeviceCommands {
 public:
  DeviceCommandsForWeb(devices::DriverDeviceManager& manager, const devices::ProcessInfo& product)
      : manager_(manager), product_(product) {}
  devices::AnalyzeResult AnalyzeJSON(process::ProcessCommandsClient& connection,
                                     const std::string& command, const std::string& data) override {
    return manager_.AnalyzeJSON(connection, command, data);
  }
  web::Json GetDeviceParametersJSON() override;
  web::UnloggedRights GetUnloggedRights() override;

 private:
  devices::DriverDeviceManager& manager_;
  const devices::ProcessInfo& product_;
};

// One product connection per web socket, registered with the main process
// so that a device stop closes its engine clients.
class ConnectionsForWeb : public web::ConnectionHost {
 public:
  ConnectionsForWeb(Process_Haldrin& product, devices::MainProcess& main)
      : product_(product), main_(main) {}
  std::shared_ptr<web::ProcessConnection> CreateProcessConnection() override {
    return product_.CreateProcessConnection();
  }
  void RegisterConnection(const std::shared_ptr<web::ProcessConnection>& connection) override {
    main_.RegisterConnection(connection);
  }
  void UnregisterConnection(const std::shared_ptr<web::ProcessConnection>& connection) override {
    main_.UnregisterConnection(connection);
  }

 private:
  Process_Haldrin& product_;
  devices::MainProcess& main_;
};

class WebHost {
 public:
  // None of the arguments is owned; each outlives the host. `headless`:
  // the external server is the only interface (see ExternalWebServer).
  // `status` shows each start's outcome in the window (text, error flag).
  WebHost(Process_Haldrin& product, devices::MainProcess& main,
          devices::DriverDeviceManager& manager, parameters::ParametersManager& parameters,
          bool headless, std::function<void(const std::string&, bool)> status = nullptr);
  WebHost(const WebHost&) = delete;
  WebHost& operator=(const WebHost&) = delete;

  // The loopback listener, the interface addresses and the local server.
  Result<web::LocalServer> StartLocalServer() { return web::StartLocalServer(config_); }

  // Start and stop of the external server, and the events to its clients.
  // The caller adds the queues it owns (restart request, theme, parameters).
  app::DeviceLoopHooks DeviceLoopHooks();
  web::ExternalWebServer& External() { return external_; }

 private:
  web::ServerConfig MakeConfig(Process_Haldrin& product);

  devices::DriverDeviceManager& manager_;
  DeviceCommandsForWeb device_commands_;
  ConnectionsForWeb connections_;
  web::Dispatcher dispatcher_;
  web::ServerConfig config_;
  web::ExternalWebServer external_;
};

}  // namespace trel::app
