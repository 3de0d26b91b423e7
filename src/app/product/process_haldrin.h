// Process_Haldrin: the product record that binds the generic host to the
// HALDRIN processing library: names and titles, the layout of an instance
// panel (top indicators, meters, buttons), the variables template the page
// polls, the default ports, the start-at-login entry of the current device,
// and the device lifecycle the device manager and the device loop report.
//
// Thread contract: the descriptive queries from any thread; InitDevice on
// the device loop's thread; Start, Stop and isDeviceLoaded from any thread
// (guarded by the product's lock).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/autorun/autorun.h"
#include "devices/main_process.h"
#include "devices/product_roles.h"
#include "devices/web_view.h"
#include "platform/registry/registry.h"
#include "process/process_commands_client.h"

namespace trel::app {

// The connection of a web-socket client or of the window: its command
// clients, one slot per engine instance.
class Process_HaldrinConnection : public process::ProcessCommandsClient {};

// "%s %s" of the title and the device, every run of characters other than
// ASCII letters, digits and "_" replaced by one "_".
std::string getAutorunName(std::string_view name, std::string_view device);

class Process_Haldrin : public devices::ProcessInfo,
                        public devices::ProcessDevice,
                        public devices::ProcessJSONServer {
 public:
  // `main` outlives the product; `autorun` writes the start-at-login entry.
  explicit Process_Haldrin(devices::MainProcess& main, config::Autorun autorun = {});

  // ProcessInfo.
  std::string GetShortName() const override;
  std::string GetTitle() const override;
  std::string GetName() const override { return GetTitle(); }
  std::string GetLongName() const override;
  std::string GetVersion() const override { return "2.0.0"; }
  uint32_t GetHTTPport() const override { return 52001; }
  uint32_t GetWebHTTPport() const override { return 52000; }
  std::vector<devices::Top> GetTop() const override;
  std::vector<devices::Vu> GetVu() const override;
  std::vector<devices::Button> GetButton() const override;
  std::vector<devices::ButtonsDisplay> GetButtonsDisplay() const override;
  std::string GetJSONVars() const override;
  bool HasAutoRun() const override;
  Status CreateAutorun() const override;
  Status DeleteAutorun() const override;

  // ProcessDevice.
  void InitDevice(const std::string& device_name, int used_instances,
                  const registry::Key& key_device) override;
  void Start() override;
  void Stop() override;
  bool isDeviceLoaded() const;

  // ProcessJSONServer: the product's own commands (none yet).
  devices::AnalyzeResult AnalyzeJSON(process::ProcessCommandsClient& connection,
                                     const std::string& command, const std::string& data) override;
  std::shared_ptr<Process_HaldrinConnection> CreateProcessConnection() const;

  void InitWebView(devices::WebView* webview);

  std::string DeviceName() const;
  int UsedInstances() const;

 private:
  devices::MainProcess& MainProcess;
  devices::WebView* webview = nullptr;
  config::Autorun autorun;
  mutable std::mutex mutex;  // device_loaded and the device fields
  registry::Key key_device;
  std::string devicename;
  int usedinst = 0;
  bool device_loaded = false;
};

}  // namespace trel::app
