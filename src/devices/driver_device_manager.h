// DriverDeviceManager: owns the current audio device. It lists the
// installed drivers, remembers the current one ("Current"), loads it with
// the engine's rate and channel layout, picks the chunk size, keeps the
// device's instance records, routing, naming files and parameters in the
// registry below HKEY_CURRENT_USER SOFTWARE\VELDOR\<product>.asio\devices,
// starts the engine instances and the audio, and stops everything again.
//
// Thread contract: Start, Stop and Shutdown on the device loop's thread.
// Everything else from the threads that serve the user. Every operation
// that touches the driver handle, the records or the routing runs under one
// lock, so an edit never overlaps another edit nor a Stop that frees the
// driver. Calls that wait for the device loop (reload requests, the
// routing-change announcement) wait outside the lock.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audiohost/driver.h"
#include "base/error.h"
#include "devices/device.h"
#include "devices/device_parameters.h"
#include "devices/io_naming.h"
#include "devices/main_process.h"
#include "devices/product_roles.h"
#include "devices/web_view.h"
#include "platform/registry/registry.h"
#include "platform/sync/signals.h"
#include "process/process_commands_client.h"

namespace trel::devices {

inline constexpr Sentinel kWebviewInvalid{"webview invalid"};
inline constexpr Sentinel kLoadDeviceFailed{"Failed to load ASIO device"};
inline constexpr Sentinel kConfigureDeviceFailed{"Failed to configure ASIO device"};
inline constexpr Sentinel kDeviceNotRead{"Device not read"};
inline constexpr Sentinel kDeviceNotFound{"Device not found"};
inline constexpr Sentinel kNoDeviceInstances{"No device instances"};
inline constexpr Sentinel kNoInstanceFound{"No instance found"};
inline constexpr Sentinel kOutputAlreadyAssigned{"Outputs already assigned"};
inline constexpr Sentinel kNamingNotFound{"Cannot not found I/O naming file"};
inline constexpr Sentinel kOpenDirectoryFailed{"Failed to open directory"};

class DriverDeviceManager {
 public:
  // `processinfo` and `mainprocess` outlive the manager. The driver names
  // are read once, here.
  DriverDeviceManager(ProcessInfo& processinfo, MainProcess& mainprocess);
  ~DriverDeviceManager();
  DriverDeviceManager(const DriverDeviceManager&) = delete;
  DriverDeviceManager& operator=(const DriverDeviceManager&) = delete;

  void SetWebView(WebView* webview);

  // Device loop. Chooses the device (the name when listed, else "Current"),
  // unless one is chosen already, and loads it. A failure's text is for
  // the operator ("\n" between lines).
  Status Start(const std::string& name);
  // Stops the audio and the instances; always succeeds.
  Status Stop();
  // The device loop has ended: reload requests stop waiting for it.
  void Shutdown();
  // True when LoadDevice chose another device than the one loaded last.
  bool DeviceChangePending() const;

  // Makes `name` current and asks for a reload.
  Status LoadDevice(const std::string& name);
  // Asks the device loop for a reload: the driver's reset while it is
  // open, else a value on GetResetDriver (waiting until the loop takes it).
  Status ReloadDriver();

  std::vector<std::string> GetAllDevices() const { return deviceName; }
  int GetDevicesCount() const { return static_cast<int>(deviceName.size()); }
  Result<std::string> GetCurrentDeviceName() const;
  DeviceView GetCurrentDevice() const;
  int GetMaxInstances() const;
  int GetUsedInstances() const;
  // Stores the new count (1 ... maxinst) and reloads; false otherwise.
  bool SetUsedInstances(int n);
  // Moves instance `index`'s web server to `port` and stores the port.
  Status UpdatePort(uint32_t port, int index);
  Status ControlPanel();
  std::vector<std::string> GetDriverInputsName() const;
  std::vector<std::string> GetDriverOutputsName() const;
  audiohost::StatsMs GetComputeStats_ms() const;
  audiohost::StatsMs GetSwitchStats_ms() const;
  void ResetStats();
  Status SaveInstances();

  // Signals for the device loop: the open driver's reset (none while no
  // driver is open), the reload request without driver, and the open
  // driver's routing changes.
  std::shared_ptr<sync::Latch> GetReset() const;
  sync::Rendezvous<std::string>& GetResetDriver() { return DoResetDriver; }
  std::shared_ptr<sync::Rendezvous<std::string>> GetUpdateRouting() const;

  // Routing edits (instance = record index from 0); each saves its side of
  // the routing and applies the whole routing live.
  Status RemoveInputFromInst(int inst);
  Status AddInputFromInst(int inst, int input);
  Status RemoveOutputFromInst(int inst, int output);
  Status AddOutputFromInst(int inst, int output);
  Status ReplaceOutputFromInst(int inst, int old_output, int new_output);
  std::vector<int> GetDriverIOAvailableOutputsIdx() const;

  // Naming files.
  Status LoadIONaming(const std::string& name);
  std::vector<std::string> GetIONamingList() const;
  std::string GetCurrentIONaming() const;
  Status OpenIONamingDirectory();
  std::vector<std::string> GetIOInputsName() const;
  std::vector<std::string> GetIOOutputsName() const;

  // Device parameters.
  DeviceParameters GetParameters() const;
  Status SetParameters(const DeviceParameters& p);

  // The device commands of the web-socket channel.
  AnalyzeResult AnalyzeJSON(process::ProcessCommandsClient& connection, const std::string& command,
                            const std::string& data);

 private:
  // Each *Locked operation runs with mu_ held.
  Status loadDriver();
  void StopLocked();
  Status setCurrentDevice();
  std::string DevicesPath() const;
  Status createDevices();
  Status readDevice(const registry::Key& devices);
  Status createDevice(const registry::Key& devices);
  Status createInstances();
  Status readInstances();
  Status SaveInstance(const DeviceInstance& instance);
  Status SaveInstancesLocked();
  void InitProductDevice();

  std::string RoutingPath() const;
  Status createRouting();
  Status readRouting();
  Status CreateInputsRouting();
  Status CreateOutputsRouting();
  void saveRoutingInputs();
  void saveRoutingOutputs();
  void updateRouting();
  // Applies the routing and hands back what the loop must be told.
  struct Announcement {
    std::shared_ptr<sync::Rendezvous<std::string>> routing;
    std::shared_ptr<sync::Latch> cancel;
  };
  Announcement updateRoutingLive();
  static void Announce(const Announcement& a);
  int getInstanceFromOutputIndex(int group) const;
  std::pair<int, int> getConfigFromOutput(const std::string& name) const;
  Status CheckInstance(int inst) const;

  void initDriverIO();
  std::string NamingFolderOrExit() const;
  void createDriverIO(const std::string& file, const std::string& folder);
  Status readDriverIO(const std::string& file, const std::string& folder,
                      const std::vector<std::string>& found);
  std::string CurrentNamingLocked() const;
  void SetConfiguration(const std::string& file);

  AnalyzeResult NewClientCommand(process::ProcessCommandsClient& connection,
                                 const std::string& data);
  AnalyzeResult CloseClientCommand(process::ProcessCommandsClient& connection,
                                   const std::string& data);
  AnalyzeResult SendCommandCommand(process::ProcessCommandsClient& connection,
                                   const std::string& data);
  AnalyzeResult SetProcessorNameCommand(process::ProcessCommandsClient& connection,
                                        const std::string& data);
  Json CurrentDeviceJson() const;

  MainProcess& mainprocess;
  ProcessInfo& processinfo;
  ProcessDevice* processdevice_;  // the product record's device role, if any
  std::vector<std::string> deviceName;
  std::string product;
  std::string productname;
  WebView* webview = nullptr;
  Device device;
  std::string loaded_name_;  // the device read or created last
  std::vector<std::string> inputsList, outputsList;
  std::vector<int> outputsAvailableList;
  driverIONaming driverIONaming_;
  std::vector<std::string> ioNamingList;
  registry::Key key_device;
  registry::Key key_routing;
  sync::Rendezvous<std::string> DoResetDriver;
  std::shared_ptr<sync::Latch> load_stopped_;  // closed by the Stop of each load
  sync::Latch shut_down_;
  mutable std::mutex mu_;
};

}  // namespace trel::devices
