// The device's registry records: "Current", the device key, its instance
// records "INSTANCE#nnnn" and "Instances", with their repairs.
#include <fmt/format.h>

#include "devices/driver_device_manager.h"
#include "log/log.h"

namespace trel::devices {
namespace {

// Instances to run by default: all the driver allows, but at most 6 once
// it allows 7 or more.
int DefaultUsed(int maxinst) { return maxinst >= 7 ? 6 : maxinst; }

}  // namespace

// The path is built from the product's short name; every device record of this product lives below
// it in the current user's hive.
std::string DriverDeviceManager::DevicesPath() const {
  return "SOFTWARE\\VELDOR\\" + product + ".asio\\devices";
}

// Creates the devices key if needed and writes the device name as "Current". A failed write is
// logged and returned, and the key is closed either way.
Status DriverDeviceManager::setCurrentDevice() {
  auto devices =
      registry::Key::Create(registry::Hive::kCurrentUser, DevicesPath(), registry::kReadWrite);
  if (!devices) {
    log::Level(log::kError, "Failed to create key SOFTWARE\\VELDOR\\{}.asio\\devices {}", product,
               devices.error());
    return Fail(devices.error());
  }
  auto status = devices->SetString("Current", device.name);
  if (!status) {
    log::Level(log::kError,
               "Failed to create key SOFTWARE\\VELDOR\\{}.asio\\devices SetStringValue {}", product,
               status.error());
  }
  devices->Close();
  return status;
}

Status DriverDeviceManager::createDevices() {
  auto devices =
      registry::Key::Create(registry::Hive::kCurrentUser, DevicesPath(), registry::kReadWrite);
  if (!devices) {
    log::Level(log::kError, "Failed to create key SOFTWARE\\VELDOR\\{}.asio\\devices {}", product,
               devices.error());
    return Fail(devices.error());
  }
  return createDevice(*devices);
}

// A device whose name is not among the subkeys gets a fresh key with defaults. Otherwise the
// instance count, the instance records and the routing are read before the product hook runs.
Status DriverDeviceManager::readDevice(const registry::Key& devices) {
  auto names = devices.SubKeyNames();
  if (!names) return Fail(names.error());
  if (std::find(names->begin(), names->end(), device.name) == names->end()) {
    return createDevice(devices);
  }
  auto key = devices.OpenSubKey(device.name, registry::kReadWrite);
  if (!key) return Fail(key.error());
  key_device = *key;
  if (auto s = readInstances(); !s) return s;
  if (auto s = readRouting(); !s) return s;
  InitProductDevice();
  DeviceParameters loaded = DefaultDeviceParameters(processinfo);
  // A parameters load that fails falls back to fresh defaults instead of failing the device, so
  // half-read values are never kept.
  device.param =
      loaded.Load(key_device, processinfo) ? loaded : DefaultDeviceParameters(processinfo);
  return Ok();
}

Status DriverDeviceManager::createDevice(const registry::Key& devices) {
  auto key = devices.CreateSubKey(device.name, registry::kReadWrite);
  if (!key) {
    log::Level(log::kError, "Failed to create key SOFTWARE\\VELDOR\\{}.asio\\devices\\{} {}",
               product, device.name, key.error());
    return Fail(key.error());
  }
  key_device = *key;
  if (auto s = createInstances(); !s) return s;
  if (auto s = createRouting(); !s) return s;
  InitProductDevice();
  device.param = DefaultDeviceParameters(processinfo);
  return Ok();
}

void DriverDeviceManager::InitProductDevice() {
  if (processdevice_ != nullptr)
    processdevice_->InitDevice(device.name, device.usedinst, key_device);
}

Status DriverDeviceManager::createInstances() {
  // With maxinst 8, 6 instances are used; with 4, all 4. Writing the count is best effort.
  device.usedinst = DefaultUsed(device.maxinst);
  (void)key_device.SetDword("Instances", static_cast<uint32_t>(device.usedinst));
  device.CloseInstances();
  // One key per possible instance, numbered from 1, not only per used one. Ports follow the base
  // HTTP port, so instance 3 gets base + 2.
  for (int i = 1; i <= device.maxinst; ++i) {
    auto key = key_device.CreateSubKey(InstanceKeyName(i), registry::kReadWrite);
    if (!key) return Fail(key.error());
    DeviceInstance record;
    record.UUID = NewUUID();
    record.HttpPort = processinfo.GetHTTPport() + static_cast<uint32_t>(i - 1);
    record.reg_key = *key;
    device.Instances.push_back(std::move(record));
  }
  return SaveInstancesLocked();
}

Status DriverDeviceManager::readInstances() {
  auto stored = key_device.GetInteger("Instances");
  // A missing, zero or too large stored count is replaced by the default and written back. For
  // maxinst 4, a stored 5 becomes 4.
  if (!stored || *stored == 0 || *stored > static_cast<uint64_t>(device.maxinst)) {
    device.usedinst = DefaultUsed(device.maxinst);
    (void)key_device.SetDword("Instances", static_cast<uint32_t>(device.usedinst));
  } else {
    device.usedinst = static_cast<int>(*stored);
  }
  device.CloseInstances();
  for (int i = 1; i <= device.maxinst; ++i) {
    DeviceInstance record;
    record.UUID = NewUUID();
    const std::string name = InstanceKeyName(i);
    auto key = key_device.OpenSubKey(name, registry::kReadWrite);
    // A missing instance key is created, given its default port and saved. Creating it is the only
    // failure here that ends the read.
    if (!key && key.error().Is(registry::kNotFound)) {
      auto created = key_device.CreateSubKey(name, registry::kReadWrite);
      if (!created) {
        log::Level(log::kError, "Failed to create key {}\\{} ({})", key_device.Path(), name,
                   created.error());
        return Fail(created.error());
      }
      record.reg_key = *created;
      record.HttpPort = processinfo.GetHTTPport() + static_cast<uint32_t>(i - 1);
      (void)SaveInstance(record);
    } else if (!key) {
      log::Level(log::kError, "Failed to open key {}\\{} ({})", key_device.Path(), name,
                 key.error());
    } else {
      record.reg_key = *key;
      // A stored record that cannot be loaded ends the read with that error.
      if (auto s = record.Load(); !s) {
        log::Level(log::kError, "{}", s.error().Text());
        return Fail(s.error());
      }
    }
    device.Instances.push_back(std::move(record));
  }
  return Ok();
}

// Only the stored count changes here; usedinst takes the new value when the reload re-reads the
// records. The lock is released first because ReloadDriver takes it again.
bool DriverDeviceManager::SetUsedInstances(int n) {
  {
    std::lock_guard lock(mu_);
    if (n <= 0 || n > device.maxinst) return false;
    (void)key_device.SetDword("Instances", static_cast<uint32_t>(n));
  }
  (void)ReloadDriver();
  return true;
}

Status DriverDeviceManager::SaveInstance(const DeviceInstance& instance) {
  if (auto s = instance.Save(); !s) return Fail(s.error());
  return Ok();
}

Status DriverDeviceManager::SaveInstances() {
  std::lock_guard lock(mu_);
  return SaveInstancesLocked();
}

// The caller must hold `mu_`. Saving stops at the first record that fails, and the records after
// it are not written.
Status DriverDeviceManager::SaveInstancesLocked() {
  for (const DeviceInstance& record : device.Instances) {
    if (auto s = SaveInstance(record); !s) {
      log::Level(log::kError, "{}", s.error().Text());
      return s;
    }
  }
  return Ok();
}

}  // namespace trel::devices
