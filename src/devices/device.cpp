/*
 * Implements the device's DeviceBase hook and its readers of driver state. Every driver call is
 * gated on `isopen`; the statistics calls also require the driver itself to report open, and
 * otherwise give zeros or do nothing.
 */
#include "devices/device.h"

namespace trel::devices {

void Device::AddDriveInstance(trel_instance* instance) {
  if (isopen) driver.AddInstance(instance);
}

std::vector<WebDeviceInstance> Device::GetWebDeviceInstance() const {
  std::vector<WebDeviceInstance> list;
  list.reserve(Instances.size());
  for (const DeviceInstance& d : Instances) list.push_back(ToWeb(d));
  return list;
}

audiohost::StatsMs Device::GetComputeStats_ms() const {
  return isopen && driver.IsOpen() ? driver.GetComputeStats_ms() : audiohost::StatsMs{};
}

audiohost::StatsMs Device::GetSwitchStats_ms() const {
  return isopen && driver.IsOpen() ? driver.GetSwitchStats_ms() : audiohost::StatsMs{};
}

void Device::ResetStats() {
  if (isopen && driver.IsOpen()) driver.ResetStats();
}

// Each instance's key is closed before the records are dropped, so no open key outlives its
// record.
void Device::CloseInstances() {
  for (DeviceInstance& d : Instances) d.Close();
  Instances.clear();
}

}  // namespace trel::devices
