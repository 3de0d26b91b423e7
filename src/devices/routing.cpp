// Routing persistence and live edits: each instance's input group and
// output groups, stored below Routing\In<p>Out<s> and applied to the audio
// host as a complete routing every time.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>

#include "devices/driver_device_manager.h"
#include "log/log.h"

namespace trel::devices {
namespace {

// A decimal integer n with 0 <= n < count, the whole text.
bool ParseGroup(std::string_view text, int count, int& out) {
  // For example, "3" with count 4 gives 3, while "3" with count 3, "-1", " 2", "2x" and "" are all
  // rejected; from_chars skips no spaces, and the end check catches trailing characters.
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return false;
  if (n < 0 || n >= count) return false;
  out = n;
  return true;
}

// For example, {0, 2, 5} gives "0|2|5", and an empty list gives "".
std::string JoinGroups(const std::vector<int>& groups) {
  return fmt::format("{}", fmt::join(groups, "|"));
}

// The stored value, "" when missing (then written as ""), nullopt on any
// other failure (logged with `what`).
std::optional<std::string> ReadRoutingValue(const registry::Key& key, const std::string& name,
                                            const char* what) {
  // A missing value is written back as "" so the next read finds it. A failure of that write is
  // ignored.
  auto value = key.GetString(name);
  if (value) return *value;
  if (value.error().Is(registry::kNotFound)) {
    (void)key.SetString(name, "");
    return std::string();
  }
  log::Level(log::kError, "{} Configuration: failed to read for key {}", what, name);
  return std::nullopt;
}

}  // namespace

// For example, 8 inputs and 4 outputs give "Routing\In8Out4", so each channel layout keeps its own
// routing.
std::string DriverDeviceManager::RoutingPath() const {
  return fmt::format("Routing\\In{}Out{}", device.driver.ChannelIn(), device.driver.ChannelOut());
}

// The order matters: key_routing must be set before initDriverIO reads "Configuration" from it,
// and the naming must be loaded before the default routing is sized by its group counts.
Status DriverDeviceManager::createRouting() {
  auto key = key_device.CreateSubKey(RoutingPath(), registry::kReadWrite);
  if (!key) return Fail(key.error());
  key_routing = *key;
  initDriverIO();
  if (auto s = CreateInputsRouting(); !s) return s;
  return CreateOutputsRouting();
}

// Instance i gets input group i, and instances beyond the last group get -1. For example, 3 groups
// and 5 instances give 0, 1, 2, -1, -1. Every instance shares the one "Inputs" key, with one value
// per instance.
Status DriverDeviceManager::CreateInputsRouting() {
  auto inputs = key_routing.CreateSubKey("Inputs", registry::kReadWrite);
  if (!inputs) return Fail(inputs.error());
  const int groups = static_cast<int>(driverIONaming_.Inputs.size());
  for (size_t i = 0; i < device.Instances.size(); ++i) {
    DeviceInstance& record = device.Instances[i];
    record.key_routing_input = *inputs;
    record.InputIdx = static_cast<int>(i) < groups ? static_cast<int>(i) : -1;
  }
  saveRoutingInputs();
  return Ok();
}

// Instance i gets output group i alone, and instances beyond the last group get none.
Status DriverDeviceManager::CreateOutputsRouting() {
  auto outputs = key_routing.CreateSubKey("Outputs", registry::kReadWrite);
  if (!outputs) return Fail(outputs.error());
  const int groups = static_cast<int>(driverIONaming_.Outputs.size());
  for (size_t i = 0; i < device.Instances.size(); ++i) {
    DeviceInstance& record = device.Instances[i];
    record.key_routing_output = *outputs;
    record.OutputsIdx.clear();
    if (static_cast<int>(i) < groups) record.OutputsIdx.push_back(static_cast<int>(i));
  }
  saveRoutingOutputs();
  return Ok();
}

// A missing Routing key rebuilds everything. A missing Inputs or Outputs subkey rebuilds only that
// half with defaults. Values are named by 1-based instance number.
Status DriverDeviceManager::readRouting() {
  auto key = key_device.OpenSubKey(RoutingPath(), registry::kReadWrite);
  if (!key) return createRouting();
  key_routing = *key;
  initDriverIO();

  auto inputs = key_routing.OpenSubKey("Inputs", registry::kReadWrite);
  if (!inputs) {
    if (auto s = CreateInputsRouting(); !s) return s;
  } else {
    const int groups = static_cast<int>(driverIONaming_.Inputs.size());
    for (size_t i = 0; i < device.Instances.size(); ++i) {
      DeviceInstance& record = device.Instances[i];
      record.key_routing_input = *inputs;
      // Reset first, so an unreadable, empty or out-of-range value leaves the instance without
      // input. A group number beyond a smaller naming is dropped.
      record.InputIdx = -1;
      auto text = ReadRoutingValue(*inputs, InstanceKeyName(static_cast<int>(i) + 1), "Input");
      int n = 0;
      if (text && ParseGroup(*text, groups, n)) record.InputIdx = n;
    }
  }

  auto outputs = key_routing.OpenSubKey("Outputs", registry::kReadWrite);
  if (!outputs) return CreateOutputsRouting();
  const int groups = static_cast<int>(driverIONaming_.Outputs.size());
  for (size_t i = 0; i < device.Instances.size(); ++i) {
    DeviceInstance& record = device.Instances[i];
    record.key_routing_output = *outputs;
    record.OutputsIdx.clear();
    auto text = ReadRoutingValue(*outputs, InstanceKeyName(static_cast<int>(i) + 1), "Output");
    // A read failure other than "missing" leaves the instance with no outputs.
    if (!text) continue;
    size_t start = 0;
    // With 5 groups, "1|3|x|9" gives [1, 3] and "" gives []. The last piece runs to the end
    // because npos minus start covers the rest. Order and repeats are kept as stored.
    for (;;) {
      size_t bar = text->find('|', start);
      int n = 0;
      if (ParseGroup(std::string_view(*text).substr(start, bar - start), groups, n)) {
        record.OutputsIdx.push_back(n);
      }
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
  }
  return Ok();
}

// Every instance is written each time, with -1 stored as "". Write errors are ignored.
void DriverDeviceManager::saveRoutingInputs() {
  for (size_t i = 0; i < device.Instances.size(); ++i) {
    const DeviceInstance& record = device.Instances[i];
    std::string text = record.InputIdx < 0 ? "" : std::to_string(record.InputIdx);
    (void)record.key_routing_input.SetString(InstanceKeyName(static_cast<int>(i) + 1), text);
  }
}

void DriverDeviceManager::saveRoutingOutputs() {
  for (size_t i = 0; i < device.Instances.size(); ++i) {
    const DeviceInstance& record = device.Instances[i];
    (void)record.key_routing_output.SetString(InstanceKeyName(static_cast<int>(i) + 1),
                                              JoinGroups(record.OutputsIdx));
  }
}

// The first instance holding the group wins, so if two instances share a group the lower index
// gets it. Returns -1 if none holds it.
int DriverDeviceManager::getInstanceFromOutputIndex(int group) const {
  for (size_t i = 0; i < device.Instances.size(); ++i) {
    const auto& outputs = device.Instances[i].OutputsIdx;
    if (std::find(outputs.begin(), outputs.end(), group) != outputs.end()) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// Returns the group holding the output name and the name's position within it, which is the
// instance channel. The first match in group order is used.
std::pair<int, int> DriverDeviceManager::getConfigFromOutput(const std::string& name) const {
  const auto& groups = driverIONaming_.Outputs;
  for (size_t g = 0; g < groups.size(); ++g) {
    const auto& list = groups[g].List;
    auto it = std::find(list.begin(), list.end(), name);
    if (it != list.end()) return {static_cast<int>(g), static_cast<int>(it - list.begin())};
  }
  return {-1, -1};
}

// Rebuilds the whole routing in the driver: inputs per used instance, then every physical output.
// Any driver refusal ends the process through log::Fatal.
void DriverDeviceManager::updateRouting() {
  audiohost::Driver& driver = device.driver;
  const int q = driver.GetInstanceChannelIn();
  const int input_groups = static_cast<int>(driverIONaming_.Inputs.size());
  // Bounded by both usedinst and the record count, so instances that are not in use are never sent
  // inputs.
  for (int j = 0; j < device.usedinst && j < static_cast<int>(device.Instances.size()); ++j) {
    const int number = j + 1;
    log::Level(log::kVerb5, "*** INPUTS for INSTANCE#{:04d}", number);
    const int idx = device.Instances[static_cast<size_t>(j)].InputIdx;
    if (idx < 0 || idx >= input_groups) {
      for (int k = 0; k < q; ++k) {
        log::Level(log::kVerb5, "\tINSTANCE#{:04d} does not use any input", number);
        if (!driver.ChangeInput(j, k, -1)) {
          log::Fatal("\tINSTANCE#{:04d} failed to set no input", number);
        }
      }
      continue;
    }
    const auto& indexes = driverIONaming_.Inputs[static_cast<size_t>(idx)].driverIndex;
    for (int k = 0; k < q; ++k) {
      // A group narrower than the instance leaves the rest of its channels
      // without input (the inactive table holds an older routing).
      const int input = k < static_cast<int>(indexes.size()) ? indexes[static_cast<size_t>(k)] : -1;
      log::Level(log::kVerb5, "\tINSTANCE#{:04d} channel {} uses input \"{}\"", number, k, input);
      if (!driver.ChangeInput(j, k, input)) {
        log::Fatal("\tINSTANCE#{:04d} failed to use input \"{}\"", number, input);
      }
    }
  }

  // For example, if output 5's name is the second entry of group 3 and instance 1 holds group 3,
  // the call becomes ChangeOutput(5, 1, 1). An owner at or beyond usedinst leaves the output
  // unrouted.
  const int outputs = driver.ChannelOut();
  for (int j = 0; j < outputs; ++j) {
    const std::string name =
        j < static_cast<int>(outputsList.size()) ? outputsList[static_cast<size_t>(j)] : "";
    log::Level(log::kVerb5, "*** OUTPUTS {} ({})", name, j);
    auto [group, position] = getConfigFromOutput(name);
    const int instance = group < 0 ? -1 : getInstanceFromOutputIndex(group);
    if (instance < 0 || instance >= device.usedinst) {
      log::Level(log::kVerb5, "\tOutput \"{}\" does not use any instances", name);
      if (!driver.ChangeOutput(j, -1, 0)) {
        log::Fatal("\tOutput \"{}\" failed to set no instance", name);
      }
      continue;
    }
    log::Level(log::kVerb5, "\tOutput \"{}\" uses INSTANCE#{:04d} channel {} ", name, instance + 1,
               position);
    if (!driver.ChangeOutput(j, instance, position)) {
      log::Fatal("\tOutput \"{}\" failed to use INSTANCE#{:04d} channel {} ", name, instance + 1,
                 position);
    }
  }

  // A group held by any record, even an unused instance's, is not listed as available.
  outputsAvailableList.clear();
  for (int g = 0; g < static_cast<int>(driverIONaming_.Outputs.size()); ++g) {
    if (getInstanceFromOutputIndex(g) < 0) outputsAvailableList.push_back(g);
  }
}

// While the device or driver is closed, the edits stay saved but are not applied, and an empty
// announcement is returned.
DriverDeviceManager::Announcement DriverDeviceManager::updateRoutingLive() {
  if (!device.isopen || !device.driver.IsOpen()) return {};
  updateRouting();
  device.driver.UpdateRouting();
  return {device.driver.DoUpdateRouting(), load_stopped_};
}

// The loop is told outside the lock: it may be stopping the device, which
// takes the lock; then the announcement is dropped.
void DriverDeviceManager::Announce(const Announcement& a) {
  // The result of Send is ignored.
  if (a.routing && a.cancel) (void)a.routing->Send("", *a.cancel);
}

// An empty instance list reports kNoInstanceFound before any index check.
Status DriverDeviceManager::CheckInstance(int inst) const {
  if (device.Instances.empty()) return Fail(kNoInstanceFound);
  if (inst < 0 || inst >= static_cast<int>(device.Instances.size())) {
    return Fail(kInvalidInstanceIndex);
  }
  return Ok();
}

Status DriverDeviceManager::RemoveInputFromInst(int inst) {
  Announcement a;
  {
    std::lock_guard lock(mu_);
    if (auto s = CheckInstance(inst); !s) return s;
    device.Instances[static_cast<size_t>(inst)].InputIdx = -1;
    saveRoutingInputs();
    a = updateRoutingLive();
  }
  Announce(a);
  return Ok();
}

Status DriverDeviceManager::AddInputFromInst(int inst, int input) {
  Announcement a;
  {
    std::lock_guard lock(mu_);
    if (auto s = CheckInstance(inst); !s) return s;
    // An out-of-range group clears the input instead of failing, so the call still returns Ok. For
    // example, 4 groups and input 7 give -1.
    const bool valid = input >= 0 && input < static_cast<int>(driverIONaming_.Inputs.size());
    device.Instances[static_cast<size_t>(inst)].InputIdx = valid ? input : -1;
    saveRoutingInputs();
    a = updateRoutingLive();
  }
  Announce(a);
  return Ok();
}

Status DriverDeviceManager::RemoveOutputFromInst(int inst, int output) {
  Announcement a;
  {
    std::lock_guard lock(mu_);
    auto s = CheckInstance(inst);
    if (!s) {
      if (s.error().Is(kInvalidInstanceIndex)) {
        log::Level(log::kError, "inst < 0 || inst >= len(d.device.Instances)");
      }
      return s;
    }
    auto& outputs = device.Instances[static_cast<size_t>(inst)].OutputsIdx;
    // An output the instance does not hold is not an error. Only its first occurrence is removed,
    // and the routing is still saved and reapplied.
    if (auto it = std::find(outputs.begin(), outputs.end(), output); it != outputs.end()) {
      outputs.erase(it);
    }
    saveRoutingOutputs();
    a = updateRoutingLive();
  }
  Announce(a);
  return Ok();
}

Status DriverDeviceManager::AddOutputFromInst(int inst, int output) {
  Announcement a;
  {
    std::lock_guard lock(mu_);
    if (auto s = CheckInstance(inst); !s) return s;
    auto& outputs = device.Instances[static_cast<size_t>(inst)].OutputsIdx;
    // Only this instance's list is checked; another instance may already hold the same group.
    if (std::find(outputs.begin(), outputs.end(), output) != outputs.end()) {
      return Fail(
          Error(kOutputAlreadyAssigned,
                fmt::format("Outputs '{}' already assigned to instance '{}';", output, inst)));
    }
    outputs.push_back(output);
    // Sorting keeps the stored text ascending. For example, [0, 4] plus 2 is saved as "0|2|4".
    std::sort(outputs.begin(), outputs.end());
    saveRoutingOutputs();
    a = updateRoutingLive();
  }
  Announce(a);
  return Ok();
}

Status DriverDeviceManager::ReplaceOutputFromInst(int inst, int old_output, int new_output) {
  Announcement a;
  {
    std::lock_guard lock(mu_);
    if (auto s = CheckInstance(inst); !s) return s;
    auto& outputs = device.Instances[static_cast<size_t>(inst)].OutputsIdx;
    // A missing old_output is ignored. new_output is added without the duplicate check that
    // AddOutputFromInst makes.
    if (auto it = std::find(outputs.begin(), outputs.end(), old_output); it != outputs.end()) {
      outputs.erase(it);
    }
    outputs.push_back(new_output);
    std::sort(outputs.begin(), outputs.end());
    saveRoutingOutputs();
    a = updateRoutingLive();
  }
  Announce(a);
  return Ok();
}

// The list reflects the last updateRouting, so edits made while the device is closed do not change
// it.
std::vector<int> DriverDeviceManager::GetDriverIOAvailableOutputsIdx() const {
  std::lock_guard lock(mu_);
  return outputsAvailableList;
}

}  // namespace trel::devices
