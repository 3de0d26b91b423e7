// Device: the current audio device as the device manager keeps it: its
// name, the driver handle, the instance counts, the instance records and
// the device parameters. MainProcess sees it as a DeviceBase.
// Thread contract: owned by the device manager and used under its lock.
#pragma once

#include <string>
#include <vector>

#include "audiohost/driver.h"
#include "devices/device_instance.h"
#include "devices/device_parameters.h"
#include "devices/main_process.h"

namespace trel::devices {

class Device : public DeviceBase {
 public:
  std::string name;
  audiohost::Driver driver;
  int usedinst = 0;
  int maxinst = 0;
  bool isopen = false;
  std::vector<DeviceInstance> Instances;
  DeviceParameters param;

  // DeviceBase.
  void AddDriveInstance(trel_instance* instance) override;
  std::vector<DeviceInstance> GetDeviceInstances() const override { return Instances; }
  std::string GetName() const override { return name; }

  DeviceParameters GetParameters() const { return param; }
  std::vector<WebDeviceInstance> GetWebDeviceInstance() const;
  // The driver's figures while open, else zeros (resp. nothing).
  audiohost::StatsMs GetComputeStats_ms() const;
  audiohost::StatsMs GetSwitchStats_ms() const;
  void ResetStats();
  // Closes every instance key and empties the records.
  void CloseInstances();
};

// What GetCurrentDevice hands out: a copy of the device's state.
struct DeviceView {
  std::string name;
  int usedinst = 0;
  int maxinst = 0;
  bool isopen = false;
  std::vector<WebDeviceInstance> Instances;
  DeviceParameters param;
};

}  // namespace trel::devices
