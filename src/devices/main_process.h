// MainProcess: the loaded processing library for the running device. Start
// creates one engine instance per used device instance (shared bus, common
// storage folder, state file named after the device, own web server) and
// hands each to the audio host; Stop closes every connection's command
// clients and then the instances and the bus.
//
// Thread contract: Start and Stop on the device loop's thread. NewClient,
// SetupAdmin, SaveInstance, UpdatePort and the connection list from any
// thread; the instance list is guarded, so none of them sees an instance
// that Stop is releasing.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "devices/device_instance.h"
#include "process/commands/client.h"
#include "process/process_commands_client.h"
#include "process/procloader/bus.h"
#include "process/procloader/instance.h"
#include "process/procloader/process.h"
#include "process/procloader/webserver.h"

namespace trel::devices {

inline constexpr Sentinel kNewClientInvalidIndex{"NewClient Invalid instance index"};
inline constexpr Sentinel kInvalidInstanceIndex{"Invalid instance index"};
inline constexpr Sentinel kPortAlreadyUsed{"HTTP port already used"};

// What MainProcess needs of a device (the device manager's current device).
class DeviceBase {
 public:
  virtual ~DeviceBase() = default;
  // Hands a new engine instance to the audio host's routing.
  virtual void AddDriveInstance(trel_instance* instance) = 0;
  virtual std::vector<DeviceInstance> GetDeviceInstances() const = 0;
  virtual std::string GetName() const = 0;
};

struct MainProcessInstance {
  std::string UUID;
  std::shared_ptr<procloader::Instance> Instance;
  std::shared_ptr<procloader::WebServer> webserver;  // none when HttpPort was 0
  uint32_t httpport = 0;
};

class MainProcess {
 public:
  explicit MainProcess(std::shared_ptr<procloader::Process> process);
  ~MainProcess();
  MainProcess(const MainProcess&) = delete;
  MainProcess& operator=(const MainProcess&) = delete;

  procloader::Process& Process() const { return *process_; }
  const std::shared_ptr<procloader::Process>& ProcessPtr() const { return process_; }

  // The library's name in upper case and " TREL": "HALDRIN TREL".
  std::string GetProductName() const;
  // $XDG_CONFIG_HOME/VELDOR/<product name>/common; empty when the
  // configuration folder is unknown.
  std::string StorageFolder() const;

  // Creates the bus and the first n instances of the device (n never
  // exceeds its records). A failure ends the program (FATAL): it never runs
  // with fewer instances than configured.
  void Start(DeviceBase& device, int n, uint32_t frames_per_chunk);
  void Stop();

  size_t InstanceCount() const;
  // A command client on instance `index`. Error: kNewClientInvalidIndex.
  Result<std::shared_ptr<commands::Client>> NewClient(int index);
  // Sets up the administrator account on instance 0 and the load-preset
  // right for users who are not logged in. Only a client failure is
  // returned; nothing happens without instances.
  Status SetupAdmin(const std::string& password);
  // Saves the instance's state; its result is ignored. Error:
  // kInvalidInstanceIndex.
  Status SaveInstance(int index);
  // Moves an instance's web server to `port`; on failure the old port
  // serves again. Errors: kInvalidInstanceIndex, kPortAlreadyUsed, the
  // web server's own.
  Status UpdatePort(uint32_t port, int index);
  // The port instance `index` serves on (0: none); 0 for a wrong index.
  uint32_t HttpPort(int index) const;

  void RegisterConnection(std::shared_ptr<process::ProcessCommandsClient> connection);
  void UnregisterConnection(const std::shared_ptr<process::ProcessCommandsClient>& connection);

 private:
  std::shared_ptr<procloader::Process> process_;
  mutable std::mutex instances_mu_;  // Instances and bus_
  std::vector<MainProcessInstance> Instances;
  std::unique_ptr<procloader::Bus> bus_;
  std::mutex Mutex;  // ProcessConnection
  std::vector<std::shared_ptr<process::ProcessCommandsClient>> ProcessConnection;
};

}  // namespace trel::devices
