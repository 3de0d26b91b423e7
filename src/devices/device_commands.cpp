// The device parameters and the device commands of the web-socket channel.
#include <fmt/format.h>

#include "devices/driver_device_manager.h"

namespace trel::devices {
namespace {

// The result counts as handled and carries an optional reply and no error. The default-constructed
// AnalyzeResult returned for unknown commands is what tells the caller the command is not this
// manager's.
AnalyzeResult Handled(std::optional<Json> value = std::nullopt) {
  return {true, std::move(value), {}};
}

// Still marked handled: the command belongs here but failed, so the error goes back without a
// value.
AnalyzeResult Failed(Error e) { return {true, std::nullopt, std::move(e)}; }

AnalyzeResult Failed(std::string text) { return Failed(Error(std::move(text))); }

// The command data as a JSON object; nullopt for anything else.
std::optional<Json> DataObject(const std::string& data) {
  // Parsing without exceptions turns malformed text into a discarded value. Arrays and scalars are
  // refused as well, so every command sees either an object or nullopt.
  Json j = Json::parse(data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

}  // namespace

DeviceParameters DriverDeviceManager::GetParameters() const {
  std::lock_guard lock(mu_);
  return device.param;
}

// Only the user-editable members are copied. DisplayButtons keeps its own IDs and length and takes
// only the Display flags, position by position, so just the common prefix of the two lists
// changes. Saving the record then also creates or deletes the start-at-login entry.
Status DriverDeviceManager::SetParameters(const DeviceParameters& p) {
  std::lock_guard lock(mu_);
  DeviceParameters& mine = device.param;
  mine.WebHTTPPort = p.WebHTTPPort;
  mine.WebHTTPInterface = p.WebHTTPInterface;
  mine.WebHTTPEnable = p.WebHTTPEnable;
  mine.AllowPresetChange = p.AllowPresetChange;
  mine.AutoRun = p.AutoRun;
  for (size_t i = 0; i < mine.DisplayButtons.size() && i < p.DisplayButtons.size(); ++i) {
    mine.DisplayButtons[i].Display = p.DisplayButtons[i].Display;
  }
  return mine.Save(key_device, processinfo);
}

// Everything is gathered under one lock, so the name, counts, parameters and instances all come
// from the same state.
Json DriverDeviceManager::CurrentDeviceJson() const {
  std::lock_guard lock(mu_);
  Json instances = Json::array();
  for (const WebDeviceInstance& w : device.GetWebDeviceInstance()) instances.push_back(w);
  return Json{{"Name", device.name},
              {"Param", device.param},
              {"MaxInstances", device.maxinst},
              {"UsedInstances", device.usedinst},
              {"Inputs", driverIONaming_.getIOInputsName()},
              {"Outputs", driverIONaming_.getIOOutputsName()},
              {"AvailableOutputs", outputsAvailableList},
              {"Instances", instances}};
}

AnalyzeResult DriverDeviceManager::AnalyzeJSON(process::ProcessCommandsClient& connection,
                                               const std::string& command,
                                               const std::string& data) {
  if (command == "NewClient") return NewClientCommand(connection, data);
  if (command == "CloseClient") return CloseClientCommand(connection, data);
  if (command == "SendCommand") return SendCommandCommand(connection, data);
  if (command == "SetProcessorName") return SetProcessorNameCommand(connection, data);
  if (command == "GetCurrentDevice") return Handled(CurrentDeviceJson());
  if (command == "GetDeviceParameters") return Handled(Json(GetParameters()));
  // No command name matched: the empty result lets the caller try another handler.
  return {};
}

AnalyzeResult DriverDeviceManager::NewClientCommand(process::ProcessCommandsClient& connection,
                                                    const std::string& data) {
  auto object = DataObject(data);
  int idx = 0;
  // Data that is not an object, or that has no readable Idx, fails before the lock is taken.
  if (!object || !ReadInt(*object, "Idx", idx)) return Failed("NewClient: invalid data");
  // Under the lock, so the device cannot stop between opening the client
  // and filing it where the stop closes it.
  std::lock_guard lock(mu_);
  auto client = mainprocess.NewClient(idx);
  if (!client) return Failed(client.error());
  // The connection files the client under its index, which is how SendCommand, SetProcessorName
  // and CloseClient find it later.
  connection.AddClient(idx, *client);
  return Handled();
}

AnalyzeResult DriverDeviceManager::CloseClientCommand(process::ProcessCommandsClient& connection,
                                                      const std::string& data) {
  auto object = DataObject(data);
  int idx = 0;
  if (!object || !ReadInt(*object, "Idx", idx)) return Failed("CloseClient: invalid data");
  // Closing involves only the connection and does not take the manager's lock.
  if (auto s = connection.CloseClient(idx); !s) return Failed(s.error());
  return Handled();
}

AnalyzeResult DriverDeviceManager::SendCommandCommand(process::ProcessCommandsClient& connection,
                                                      const std::string& data) {
  auto object = DataObject(data);
  int idx = 0;
  std::string cmd;
  if (!object || !ReadInt(*object, "Idx", idx) || !ReadText(*object, "Cmd", cmd) || cmd.empty()) {
    return Failed("SendCommand: invalid data");
  }
  auto client = connection.GetClient(idx);
  // Both an unknown index and an empty stored client are refused with the same message.
  if (!client || !*client) return Failed("SendCommand: Invalid instance index");
  commands::Answer answer = (*client)->SendCommand(cmd);
  // An answer that reports a change saves that instance's record. A save failure is ignored, and
  // the answer text is returned either way.
  if (answer.changed) (void)mainprocess.SaveInstance(idx);
  return Handled(Json(answer.text));
}

AnalyzeResult DriverDeviceManager::SetProcessorNameCommand(
    process::ProcessCommandsClient& connection, const std::string& data) {
  auto object = DataObject(data);
  int idx = 0;
  std::string name;
  if (!object || !ReadInt(*object, "Idx", idx) || !ReadText(*object, "Name", name) ||
      name.empty()) {
    return Failed("SetProcessorName: invalid data");
  }
  auto client = connection.GetClient(idx);
  if (!client || !*client) return Failed("SetProcessorName Invalid instance index");
  // Renaming errors from the client are passed back unchanged, wrapped as a handled failure.
  if (auto s = (*client)->SetProcessorName(name); !s) return Failed(s.error());
  return Handled();
}

}  // namespace trel::devices
