#include "web/dispatch.h"

#include "config/parameters/parameters_manager.h"

namespace trel::web {

AnalyzeResult Dispatcher::GetAllParameters() {
  AnalyzeResult result;
  result.handled = true;
  Json web = Json::object();
  to_json(web, parameters_ != nullptr ? parameters_->GetAllWebParameters()
                                      : parameters::WebParameters{});
  result.value = Json{{"Parameters", std::move(web)},
                      {"DeviceParameters",
                       devices_ != nullptr ? devices_->GetDeviceParametersJSON() : Json(nullptr)},
                      {"Error", ""}};
  return result;
}

AnalyzeResult Dispatcher::Dispatch(ProcessConnection& connection, const std::string& command,
                                   const std::string& data) {
  UnloggedRights rights = devices_ != nullptr ? devices_->GetUnloggedRights() : UnloggedRights{};
  auto checked = CheckUnlogged(command, data, rights);
  if (!checked) {
    if (checked.error().Is(kCommandNotFound)) return {};
    return {true, Json(nullptr), checked.error()};
  }
  if (command == "GetAllParameters") return GetAllParameters();
  for (CommandHandler* handler : {static_cast<CommandHandler*>(devices_), product_}) {
    if (handler == nullptr) continue;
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
