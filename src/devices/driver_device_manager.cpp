// The device manager's lifecycle: choosing and loading the device, stopping
// it, reload requests and the readers of the device's state.
#include "devices/driver_device_manager.h"

#include <fmt/format.h>

#include <algorithm>

#include "devices/chunk_choice.h"
#include "log/log.h"

namespace trel::devices {

// The dynamic_cast gives null when the ProcessInfo is not also a ProcessDevice, and
// InitProductDevice then does nothing. The device list is sorted once here, and Start checks names
// against it.
DriverDeviceManager::DriverDeviceManager(ProcessInfo& info, MainProcess& main)
    : mainprocess(main),
      processinfo(info),
      processdevice_(dynamic_cast<ProcessDevice*>(&info)),
      deviceName(audiohost::DeviceList()),
      product(info.GetShortName()),
      productname(main.GetProductName()) {
  std::sort(deviceName.begin(), deviceName.end());
  device.param = DefaultDeviceParameters(info);
}

// Destruction stops the device, closing the load latch, the driver, the engine and the instance
// keys.
DriverDeviceManager::~DriverDeviceManager() { Stop(); }

void DriverDeviceManager::SetWebView(WebView* w) {
  std::lock_guard lock(mu_);
  webview = w;
}

Status DriverDeviceManager::Start(const std::string& name) {
  std::lock_guard lock(mu_);
  // A name is chosen only while none is set. A given name must be one of the driver's devices;
  // with no name given, the stored "Current" is used. An unknown name leaves the device unnamed,
  // and Start returns Ok without loading.
  if (device.name.empty()) {
    if (!name.empty()) {
      if (std::find(deviceName.begin(), deviceName.end(), name) != deviceName.end()) {
        device.name = name;
      }
    } else if (auto current = registry::Key::Open(registry::Hive::kCurrentUser, DevicesPath(),
                                                  registry::kRead)) {
      if (auto value = current->GetString("Current")) device.name = *value;
    }
  }
  if (device.name.empty()) return Ok();
  return loadDriver();
}

Status DriverDeviceManager::loadDriver() {
  // The driver needs the web view's native handle; without one, nothing is stopped or loaded.
  if (webview == nullptr || webview->NativeHandle() == nullptr) return Fail(kWebviewInvalid);
  // Any running device is stopped first, and the name is then recorded as "Current" before the
  // driver loads.
  StopLocked();
  ioNamingList.clear();
  inputsList.clear();
  outputsList.clear();
  (void)setCurrentDevice();

  procloader::Process& engine = mainprocess.Process();
  if (auto s = device.driver.Load(
          device.name, webview->NativeHandle(), engine.GetProcessAudio_Planar_Native(),
          engine.GetAudioConvertFrom_Native(), engine.GetAudioConvertTo_Native());
      !s) {
    return Fail(Error(kLoadDeviceFailed, fmt::format("Failed to load ASIO device \"{}\"\n{}",
                                                     device.name, s.error())));
  }
  // Each load gets a new latch, and StopLocked closes it, so holders of this load's latch see it
  // end.
  load_stopped_ = std::make_shared<sync::Latch>();
  // q and r are the channels one instance needs. With 2 channels per bus, 1 input and 2 outputs, q
  // is 2 and r is 4. A driver with 8 inputs and 8 outputs then gives maxinst min(8/2, 8/4) = 2.
  const uint32_t q = engine.GetChannelCount() * engine.GetAudioInputCount();
  const uint32_t r = engine.GetChannelCount() * engine.GetAudioOutputCount();
  if (auto s = device.driver.Configure(engine.GetSampleRate(), q, r); !s) {
    device.driver.Close();
    return Fail(
        Error(kConfigureDeviceFailed,
              fmt::format("Failed to configure ASIO device \"{}\"\n({})", device.name, s.error())));
  }
  device.maxinst = q == 0 || r == 0 ? 0
                                    : std::min(device.driver.ChannelIn() / static_cast<int>(q),
                                               device.driver.ChannelOut() / static_cast<int>(r));
  inputsList = device.driver.GetInputsName();
  outputsList = device.driver.GetOutputsName();

  // When the devices key exists, this device is read, or created if missing; otherwise the whole
  // tree is created. Either failure closes the driver and the instance keys and leaves isopen
  // false.
  if (auto devices =
          registry::Key::Open(registry::Hive::kCurrentUser, DevicesPath(), registry::kReadWrite)) {
    if (auto s = readDevice(*devices); !s) {
      device.driver.Close();
      device.CloseInstances();
      return Fail(Error(kDeviceNotRead, fmt::format("Device \"{}\" not read", device.name)));
    }
  } else if (auto s = createDevices(); !s) {
    device.driver.Close();
    device.CloseInstances();
    return Fail(Error(kDeviceNotFound, fmt::format("Device \"{}\" not found", device.name)));
  }
  // loaded_name_ now equals device.name, so DeviceChangePending reports false until LoadDevice
  // sets another name.
  loaded_name_ = device.name;
  device.isopen = true;
  (void)setCurrentDevice();

  const int size = device.driver.GetSize();
  // This check comes after the device is marked open, so a later StopLocked still closes the
  // driver and the engine.
  if (size <= 0) {
    log::Level(log::kError, "Bad driver size in frames: {}", size);
    return Fail(
        Error(kLoadDeviceFailed,
              fmt::format("Failed to load ASIO device \"{}\"<br>(Bad driver size in frames)",
                          device.name)));
  }
  // For a driver size of 480 with the sizes [64, 96, 128, 256, 512], the chunk is 96.
  const uint32_t chunk =
      ChooseChunkFrames(size, engine.GetPossibleChunkSizeInFrames(), engine.GetChunkSizeInFrames());
  // The engine starts before routing is applied and before the driver runs. Only a successful
  // driver start is logged, and it does not change the returned status.
  mainprocess.Start(device, device.usedinst, chunk);
  updateRouting();
  if (device.driver.Start(chunk)) {
    log::Level(log::kInfo, "Device \"{}\" runs with {} instances", device.name, device.usedinst);
  }
  return Ok();
}

Status DriverDeviceManager::Stop() {
  std::lock_guard lock(mu_);
  StopLocked();
  return Ok();
}

void DriverDeviceManager::StopLocked() {
  // The latch is closed even when no device is open.
  if (load_stopped_) load_stopped_->Close();
  if (!device.isopen) return;
  device.driver.Close();
  device.isopen = false;
  // The driver closes before the engine stops, and the instance keys are closed last.
  mainprocess.Stop();
  device.CloseInstances();
}

// shut_down_ is the latch handed to the reset send in ReloadDriver.
void DriverDeviceManager::Shutdown() { shut_down_.Close(); }

bool DriverDeviceManager::DeviceChangePending() const {
  std::lock_guard lock(mu_);
  return device.name != loaded_name_;
}

Status DriverDeviceManager::LoadDevice(const std::string& name) {
  {
    std::lock_guard lock(mu_);
    device.name = name;
  }
  return ReloadDriver();
}

Status DriverDeviceManager::ReloadDriver() {
  {
    std::lock_guard lock(mu_);
    // With an open driver, the reset is requested from the driver itself. Otherwise a message goes
    // on DoResetDriver, sent outside the lock.
    if (device.driver.IsOpen()) {
      device.driver.RequestReset();  // once per load: a pending reset stays pending
      return Ok();
    }
  }
  (void)DoResetDriver.Send("", shut_down_);
  return Ok();
}

// The name is read straight from the registry without the lock, so it can differ from the name
// held in memory.
Result<std::string> DriverDeviceManager::GetCurrentDeviceName() const {
  auto devices = registry::Key::Open(registry::Hive::kCurrentUser, DevicesPath(), registry::kRead);
  if (!devices) return Fail(devices.error());
  return devices->GetString("Current");
}

DeviceView DriverDeviceManager::GetCurrentDevice() const {
  std::lock_guard lock(mu_);
  return {
      device.name, device.usedinst, device.maxinst, device.isopen, device.GetWebDeviceInstance(),
      device.param};
}

int DriverDeviceManager::GetMaxInstances() const {
  std::lock_guard lock(mu_);
  return device.maxinst;
}

int DriverDeviceManager::GetUsedInstances() const {
  std::lock_guard lock(mu_);
  return device.usedinst;
}

Status DriverDeviceManager::UpdatePort(uint32_t port, int index) {
  std::lock_guard lock(mu_);
  // The checks run in order: no instances, then index range, then the engine's own port change.
  // Only after all three pass is the record updated and saved.
  if (device.Instances.empty()) return Fail(kNoDeviceInstances);
  if (index < 0 || index >= static_cast<int>(device.Instances.size())) {
    return Fail(kInvalidInstanceIndex);
  }
  if (auto s = mainprocess.UpdatePort(port, index); !s) return s;
  DeviceInstance& record = device.Instances[static_cast<size_t>(index)];
  record.HttpPort = port;
  return SaveInstance(record);
}

Status DriverDeviceManager::ControlPanel() {
  std::lock_guard lock(mu_);
  if (!device.driver.IsOpen()) return Fail(audiohost::kControlPanelFailed);
  return device.driver.ControlPanel();
}

std::vector<std::string> DriverDeviceManager::GetDriverInputsName() const {
  std::lock_guard lock(mu_);
  return inputsList;
}

std::vector<std::string> DriverDeviceManager::GetDriverOutputsName() const {
  std::lock_guard lock(mu_);
  return outputsList;
}

audiohost::StatsMs DriverDeviceManager::GetComputeStats_ms() const {
  std::lock_guard lock(mu_);
  return device.GetComputeStats_ms();
}

audiohost::StatsMs DriverDeviceManager::GetSwitchStats_ms() const {
  std::lock_guard lock(mu_);
  return device.GetSwitchStats_ms();
}

void DriverDeviceManager::ResetStats() {
  std::lock_guard lock(mu_);
  device.ResetStats();
}

// Both readers return null while no driver is open, so callers must check before waiting.
std::shared_ptr<sync::Latch> DriverDeviceManager::GetReset() const {
  std::lock_guard lock(mu_);
  return device.driver.IsOpen() ? device.driver.Reset() : nullptr;
}

std::shared_ptr<sync::Rendezvous<std::string>> DriverDeviceManager::GetUpdateRouting() const {
  std::lock_guard lock(mu_);
  return device.driver.IsOpen() ? device.driver.DoUpdateRouting() : nullptr;
}

}  // namespace trel::devices
