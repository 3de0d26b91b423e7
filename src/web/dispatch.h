// Command dispatch for the web-socket channel: the host's own command, then
// the device manager's, then the product's; the first that takes a command
// answers it. A channel connection is a user who is not logged in, so the
// dispatcher first holds it to what such a user may do (see
// unlogged_rights.h): anything else is refused before it reaches a handler.
// Thread contract: Dispatch runs on the connection's handler task; several
// connections dispatch at once. The targets guard their own state.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/error.h"
#include "devices/product_roles.h"
#include "process/process_commands_client.h"
#include "web/unlogged_rights.h"

namespace trel::parameters {
class ParametersManager;
}

namespace trel::web {

using Json = nlohmann::ordered_json;

// A user-interface connection's command clients (one slot per instance)
// as the product makes it; the product's own connection type extends it.
using ProcessConnection = process::ProcessCommandsClient;

// What a handler answers: not taken (ask the next one), taken with a
// result (none: null), or an error (the answer's error text). One handler
// of the chain is the device manager's and one the product's AnalyzeJSON;
// `data` is the request's raw JSON "Data" text ("" if none).
using devices::AnalyzeResult;
using CommandHandler = devices::ProcessJSONServer;

// The device manager as dispatch sees it.
class DeviceCommands : public CommandHandler {
 public:
  // The current device's parameters as their JSON record.
  virtual Json GetDeviceParametersJSON() = 0;
  // What a user who is not logged in may do on the current device.
  virtual UnloggedRights GetUnloggedRights() = 0;
};

// The answer of "GetAllParameters" (also the window's go_getAllParameters):
// {"Parameters": the page's copy, "DeviceParameters": ..., "Error": ""}.
// Either source may be null (then defaults, resp. null).
Json AllParametersJson(parameters::ParametersManager* parameters, DeviceCommands* devices);

class Dispatcher {
 public:
  // None of the targets is owned; each must outlive the dispatcher.
  // `parameters` may be null (then "GetAllParameters" answers defaults).
  Dispatcher(parameters::ParametersManager* parameters, DeviceCommands* devices,
             CommandHandler* product)
      : parameters_(parameters), devices_(devices), product_(product) {}

  // The whole chain; not taken by anyone: error "command not found".
  AnalyzeResult Dispatch(ProcessConnection& connection, const std::string& command,
                         const std::string& data);

 private:
  parameters::ParametersManager* parameters_;
  DeviceCommands* devices_;
  CommandHandler* product_;
};

}  // namespace trel::web
