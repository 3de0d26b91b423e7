/*
 * Answers one web-socket command. CheckUnlogged first limits it to what a user who is not logged
 * in may do; GetAllParameters is answered here, and the rest passes to the device manager, then
 * the product.
 */
#include "web/dispatch.h"

#include "config/parameters/parameters_manager.h"

namespace trel::web {

Json AllParametersJson(parameters::ParametersManager* parameters, DeviceCommands* devices) {
  Json web = Json::object();
  to_json(web,
          parameters != nullptr ? parameters->GetAllWebParameters() : parameters::WebParameters{});
  return Json{
      {"Parameters", std::move(web)},
      {"DeviceParameters", devices != nullptr ? devices->GetDeviceParametersJSON() : Json(nullptr)},
      {"Error", ""}};
}

AnalyzeResult Dispatcher::Dispatch(ProcessConnection& connection, const std::string& command,
                                   const std::string& data) {
  UnloggedRights rights = devices_ != nullptr ? devices_->GetUnloggedRights() : UnloggedRights{};
  auto checked = CheckUnlogged(command, data, rights);
  if (!checked) {
    // An unknown command is left unhandled so the channel answers "command not found"; any other
    // refusal is answered with that error.
    if (checked.error().Is(kCommandNotFound)) return {};
    return {true, Json(nullptr), checked.error()};
  }
  if (command == "GetAllParameters") return {true, AllParametersJson(parameters_, devices_), {}};
  for (CommandHandler* handler : {static_cast<CommandHandler*>(devices_), product_}) {
    if (handler == nullptr) continue;
    // An error counts as handled, so it ends the chain even when the handler left handled false.
    AnalyzeResult result = handler->AnalyzeJSON(connection, command, *checked);
    if (result.error) {
      result.handled = true;
      return result;
    }
    if (result.handled) return result;
  }
  return {};
}

}  // namespace trel::web
