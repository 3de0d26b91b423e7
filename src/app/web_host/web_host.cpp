/*
 * Binds the product, main process, device manager and parameters to the web servers. Two adapter
 * classes present the device manager and the product connections to the channel's dispatch.
 * WebHost builds one server configuration from the product's fields and those adapters, and the
 * external server is built on that configuration. It also builds the device loop's hooks, which
 * start, stop and send events through that external server.
 */
#include "app/web_host/web_host.h"

#include "log/log.h"
#include "process/plugins/discovery.h"
#include "web/channel.h"

namespace trel::app {
namespace {

// Copies each shown library's name and version, in list order, into the web's process entry.
std::vector<web::DataProviderProcess> Shown(const std::vector<plugins::ShownLibrary>& list) {
  std::vector<web::DataProviderProcess> shown;
  shown.reserve(list.size());
  for (const auto& library : list) shown.push_back({library.name, library.version});
  return shown;
}

std::vector<web::DataProviderProcess> FoundProcesses() {
  auto processes = plugins::GetProcessList();
  // A failed listing gives the web an empty list instead of an error.
  if (!processes) return {};
  return Shown(plugins::ShowProcesses(*processes));
}

std::vector<web::DataProviderPlugin> FoundPlugins() {
  auto found = plugins::GetPluginList();
  if (!found) return {};
  return Shown(plugins::ShowPlugins(*found));
}

}  // namespace

web::Json DeviceCommandsForWeb::GetDeviceParametersJSON() {
  web::Json json;
  to_json(json, manager_.GetParameters());
  return json;
}

web::UnloggedRights DeviceCommandsForWeb::GetUnloggedRights() {
  devices::DeviceParameters parameters = manager_.GetParameters();
  std::vector<web::ShownButton> buttons;
  for (const devices::Button& button : product_.GetButton()) {
    bool display = false;
    // Every button entry with the same ID is visited, so the last one decides. A product button
    // with no entry in the parameters stays hidden.
    for (const auto& shown : parameters.DisplayButtons) {
      if (shown.ID == button.ID) display = shown.Display;
    }
    buttons.push_back({button.ID, button.Variable, display});
  }
  return web::RightsOf(buttons, parameters.AllowPresetChange);
}

// Members are built in declaration order. MakeConfig stores the addresses of connections_ and
// dispatcher_, which are declared before config_, and external_ is declared after config_.
// Reordering the members would hand out addresses of unbuilt objects.
WebHost::WebHost(Process_Haldrin& product, devices::MainProcess& main,
                 devices::DriverDeviceManager& manager, parameters::ParametersManager& parameters,
                 bool headless)
    : manager_(manager),
      device_commands_(manager, product),
      connections_(product, main),
      dispatcher_(&parameters, &device_commands_, &product),
      config_(MakeConfig(product)),
      external_(
          config_,
          [this] {
            // The parameters are read on each call, so the external server uses the device's
            // current HTTP enable flag, interface and port, not those at construction.
            devices::DeviceParameters p = manager_.GetParameters();
            return web::WebServerParameters{p.WebHTTPEnable, p.WebHTTPInterface, p.WebHTTPPort};
          },
          nullptr, headless) {}

web::ServerConfig WebHost::MakeConfig(Process_Haldrin& product) {
  web::ServerConfig config;
  config.title = product.GetTitle();
  config.product.Product = product.GetShortName();
  config.product.Version = product.GetVersion();
  config.product.Top = product.GetTop();
  config.product.Vu = product.GetVu();
  config.product.Button = product.GetButton();
  config.product.JSONVars = product.GetJSONVars();
  // Stored as functions, so the process and plugin lists are gathered each time the server asks
  // for them.
  config.processes = FoundProcesses;
  config.plugins = FoundPlugins;
  config.host = &connections_;
  config.dispatcher = &dispatcher_;
  return config;
}

app::DeviceLoopHooks WebHost::DeviceLoopHooks() {
  app::DeviceLoopHooks hooks;
  hooks.start_web_server = [this] { external_.startServerWeb(); };
  hooks.stop_web_server = [this] { external_.stopServerWeb(); };
  hooks.send_event = [this](const std::string& command, const std::string& data) {
    // Empty data is sent as JSON null; any other text becomes a JSON value built from that string.
    external_.SendCommand(
        web::WebEvent(command, data.empty() ? web::Json(nullptr) : web::Json(data)));
  };
  return hooks;
}

}  // namespace trel::app
