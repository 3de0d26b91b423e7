// The host functions of the window's page, in the order they are bound.
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include "app/web_host/web_host.h"
#include "log/log.h"
#include "ui/webview/typed_binding.h"
#include "ui/webview/web_view.h"
#include "web/dispatch.h"

namespace trel::ui {

// The rejection texts of the two local checks below.
inline constexpr Sentinel kInvalidDeviceParameters{"invalid device parameters"};
inline constexpr Sentinel kNoFileConfig{"no window and theme file"};

// The decoder's own error becomes the page's rejection text.
template <>
struct ArgDecoder<parameters::WebParameters> {
  static Result<parameters::WebParameters> Decode(const BindJson& value) {
    return parameters::DecodeWebParameters(value);
  }
};

// The decoder reports only success or failure, so every failure rejects with the same generic
// text.
template <>
struct ArgDecoder<devices::DeviceParameters> {
  static Result<devices::DeviceParameters> Decode(const BindJson& value) {
    devices::DeviceParameters p;
    if (!devices::DecodeDeviceParameters(value, p)) return Fail(kInvalidDeviceParameters);
    return p;
  }
};

namespace {

// The console arguments as one line: texts as they are, other values as
// JSON, space-separated in brackets.
std::string ConsoleLine(const RestArgs& args) {
  // For the arguments "x", 3 and {"a":1}, the line is [x 3 {"a":1}]; with no arguments it is [].
  std::string line = "[";
  for (size_t i = 0; i < args.values.size(); ++i) {
    if (i > 0) line += ' ';
    const BindJson& v = args.values[i];
    // Strings are appended raw, without JSON quotes; bytes that are not UTF-8 in other values are
    // replaced rather than throwing.
    line += v.is_string() ? v.get<std::string>()
                          : v.dump(-1, ' ', false, BindJson::error_handler_t::replace);
  }
  return line + "]";
}

BindJson StatsJson(const audiohost::StatsMs& s) {
  // The page reads these six keys by name.
  return BindJson{{"Min", s.minimum}, {"Avg", s.average},   {"Dev", s.deviation},
                  {"Max", s.maximum}, {"Period", s.period}, {"Total", s.total}};
}

// A device-manager command's answer as a binding result.
Result<BindJson> Answer(devices::AnalyzeResult r) {
  // An error takes precedence over any value; a success without a value resolves the page's
  // promise with null.
  if (r.error) return Fail(*r.error);
  return r.value.value_or(BindJson(nullptr));
}

Status Done(devices::AnalyzeResult r) {
  // Only the error matters here; any value in the answer is discarded.
  if (r.error) return Fail(*r.error);
  return Ok();
}

}  // namespace

Status WebView::BindFirst() {
  WebViewKit& kit = *kit_;
  struct Console {
    const char* name;
    int level;
  };
  // The three page console functions map onto the host's error, warn and info levels.
  for (Console console :
       {Console{"go_console_error", log::kError}, Console{"go_console_warn", log::kWarn},
        Console{"go_console_log", log::kInfo}}) {
    // The level is copied out so that the lambda captures an int, not the loop variable.
    const int level = console.level;
    // RestArgs takes every argument, so any count, including zero, is accepted and logged.
    auto s = BindTyped(kit, console.name, [level](const RestArgs& args) {
      log::Level(level, "[WEBVIEW] {}", ConsoleLine(args));
    });
    if (!s) return s;
  }
  // All four bindings are made while the list is built; the loop only returns the first failed
  // status.
  for (Status s : {
           BindTyped(kit, "go_isElevated",
                     [] {
                       // Root is taken as elevated; the Error field is always empty.
                       return BindJson{{"Bool", ::geteuid() == 0}, {"Error", ""}};
                     }),
           BindTyped(kit, "go_restartAsAdmin",
                     [this] {
                       // The window is hidden before the restart callback runs, and it is hidden
                       // even when restart_as_admin is empty.
                       if (GtkWindow* window = kit_->Window()) gtk_widget_hide(GTK_WIDGET(window));
                       if (setup_.restart_as_admin) setup_.restart_as_admin();
                     }),
           BindTyped(kit, "go_restartApplication",
                     [this] {
                       if (setup_.restart_application) setup_.restart_application();
                     }),
           BindTyped(kit, "go_restartServerWeb", [this] { restart_hand_over_.Offer(""); }),
       }) {
    if (!s) return s;
  }
  return Ok();
}

Status WebView::BindHost() {
  WebViewKit& kit = *kit_;
  for (Status s : {
           BindTyped(kit, "go_setUsedInstances",
                     [this](int n) -> Status {
                       // n passes the strict integer decoder, so fractions and values outside
                       // int's range reject before the manager is asked.
                       if (!manager_.SetUsedInstances(n)) return Fail(kUsedInstancesRefused);
                       return Ok();
                     }),
           BindTyped(kit, "go_getAllIP", [this] { return setup_.addresses; }),
           BindTyped(kit, "go_getAllDevices", [this] { return manager_.GetAllDevices(); }),
           BindTyped(kit, "go_getIONamingList", [this] { return manager_.GetIONamingList(); }),
           BindTyped(kit, "go_getCurrentDevice",
                     [this]() -> Result<BindJson> {
                       // Without a current device, the call rejects before the manager is asked
                       // for its JSON.
                       if (manager_.GetCurrentDevice().name.empty()) return Fail(kNoCurrentDevice);
                       return Answer(manager_.AnalyzeJSON(*connection_, "GetCurrentDevice", ""));
                     }),
           BindTyped(kit, "go_getCurrentIONaming",
                     [this] { return manager_.GetCurrentIONaming(); }),
       }) {
    if (!s) return s;
  }
  return Ok();
}

Status WebView::BindDevices() {
  WebViewKit& kit = *kit_;
  for (Status s : {
           BindTyped(kit, "go_updateDevicePort",
                     [this](uint32_t port, int index) -> Result<uint32_t> {
                       // port is decoded as uint32_t, so a negative port rejects during decoding;
                       // on success the same port is echoed back.
                       if (auto s = manager_.UpdatePort(port, index); !s) return Fail(s.error());
                       return port;
                     }),
           BindTyped(kit, "go_loadDevice",
                     [this](const std::string&name) { return manager_.LoadDevice(name); }),
           BindTyped(kit, "go_controlPanel", [this] { return manager_.ControlPanel(); }),
           BindTyped(kit, "go_loadIONaming",
                     [this](const std::string&name) { return manager_.LoadIONaming(name); }),
           BindTyped(kit, "go_openIONamigDirectory",
                     [this] { return manager_.OpenIONamingDirectory(); }),
           BindTyped(kit, "go_removeInput",
                     [this](int inst) { return manager_.RemoveInputFromInst(inst); }),
           BindTyped(
               kit, "go_addInput",
               [this](int inst, int input) { return manager_.AddInputFromInst(inst, input); }),
           BindTyped(kit, "go_removeOutput",
                     [this](int inst, int output) {
                       // Logged at the most verbose level only.
                       log::Level(log::kVerb5, "*** go_removeOutput {} {}", inst, output);
                       return manager_.RemoveOutputFromInst(inst, output);
                     }),
           BindTyped(
               kit, "go_addOutput",
               [this](int inst, int output) { return manager_.AddOutputFromInst(inst, output); }),
           BindTyped(kit, "go_replaceOutput",
                     [this](int inst, int old_output, int new_output) {
                       return manager_.ReplaceOutputFromInst(inst, old_output, new_output);
                     }),
           BindTyped(
               kit, "go_getAllParameters",
               [this] { return web::AllParametersJson(&parameters_, device_commands_.get()); }),
           BindTyped(kit, "go_getDeviceParameters",
                     [this] { return device_commands_->GetDeviceParametersJSON(); }),
           BindTyped(kit, "go_setAllParameters",
                     [this](const parameters::WebParameters&web,
                            const devices::DeviceParameters&device) -> Status {
                       // The web parameters are applied first; if they fail, the device parameters
                       // are not touched, and if the device step fails, the web change stays
                       // applied.
                       if (auto s = parameters_.SetAllWebParameters(web); !s) return s;
                       return manager_.SetParameters(device);
                     }),
           BindTyped(kit, "go_reloadDriver", [this] { return manager_.ReloadDriver(); }),
           BindTyped(kit, "go_setupAdmin",
                     [this](const std::string&password) { return main_.SetupAdmin(password); }),
           BindTyped(
               kit, "go_checkAdmin",
               [this](const std::string&password) { return parameters_.CheckAdmin(password); }),
       }) {
    if (!s) return s;
  }
  return Ok();
}

Status WebView::BindClients() {
  WebViewKit& kit = *kit_;
  for (Status s : {
           BindTyped(kit, "go_setProcessorName",
                     [this](int index, const std::string&name) -> Status {
                       // An empty name rejects before any client lookup.
                       if (name.empty()) return Fail(kProcessorNameEmpty);
                       auto client = connection_->GetClient(index);
                       // The lookup can fail outright or succeed with a null client; the two cases
                       // give different rejection texts.
                       if (!client) return Fail(client.error());
                       if (!*client) return Fail(process::kGetClientInvalidIndex);
                       return (*client)->SetProcessorName(name);
                     }),
           BindTyped(kit, "go_getProcessorName",
                     [this](int index) -> Result<std::string> {
                       auto client = connection_->GetClient(index);
                       // Here both lookup failures give the same invalid-index text.
                       if (!client || !*client) return Fail(kGetProcessorNameInvalidIndex);
                       return (*client)->GetProcessorName();
                     }),
           BindTyped(kit, "go_sendCommand",
                     [this](int index, const std::string&command) -> Result<std::string> {
                       // An empty command rejects before any client lookup.
                       if (command.empty()) return Fail(kSendCommandEmpty);
                       auto client = connection_->GetClient(index);
                       if (!client || !*client) return Fail(kSendCommandInvalidIndex);
                       commands::Answer answer = (*client)->SendCommand(command);
                       // The instance's state file follows every change.
                       if (answer.changed) (void)main_.SaveInstance(index);
                       return answer.text;
                     }),
           BindTyped(kit, "go_newClient",
                     [this](int index) {
                       // The manager receives {"Idx":index} as its argument text; only its error
                       // is passed back to the page.
                       return Done(manager_.AnalyzeJSON(*connection_, "NewClient",
                                                        BindJson{{"Idx", index}}.dump()));
                     }),
           BindTyped(kit, "go_closeClient",
                     [this](int index) {
                       // Same shape as NewClient; only the manager's error reaches the page.
                       return Done(manager_.AnalyzeJSON(*connection_, "CloseClient",
                                                        BindJson{{"Idx", index}}.dump()));
                     }),
           BindTyped(kit, "go_openDevice",
                     [this](int port) { OpenUrl(fmt::format("http://127.0.0.1:{}", port)); }),
           BindTyped(kit, "go_updateLogInOut",
                     [this](const std::string&account) -> Status {
                       // The file is null until SetFileConfig is called, and the call then rejects
                       // with kNoFileConfig.
                       config::FileConfig* file = CurrentFileConfig();
                       if (file == nullptr) return Fail(kNoFileConfig);
                       return file->UpdateLogInOut(account);
                     }),
       }) {
    if (!s) return s;
  }
  return Ok();
}

Status WebView::BindStats() {
  WebViewKit& kit = *kit_;
  // Statistics belong to the current device; without one, the failure is
  // logged under the binding's name and the call rejects.
  auto current = [this](const char* name) -> Status {
    // A non-empty device name counts as a current device.
    if (!manager_.GetCurrentDevice().name.empty()) return Ok();
    trel::Error e(kNoCurrentDevice);
    // The binding's name is logged with the error, so the three stats calls can be told apart.
    log::Level(log::kError, "*** {} {}", name, e.Text());
    return Fail(e);
  };
  for (Status s : {
           BindTyped(kit, "go_GetComputeStats",
                     [this, current]() -> Result<BindJson> {
                       if (auto s = current("go_GetComputeStats"); !s) return Fail(s.error());
                       return StatsJson(manager_.GetComputeStats_ms());
                     }),
           BindTyped(kit, "go_GetSwitchStats",
                     [this, current]() -> Result<BindJson> {
                       if (auto s = current("go_GetSwitchStats"); !s) return Fail(s.error());
                       return StatsJson(manager_.GetSwitchStats_ms());
                     }),
           BindTyped(kit, "go_ResetStats",
                     [this, current]() -> Status {
                       if (auto s = current("go_ResetStats"); !s) return s;
                       // The reset resolves with null once the current-device check has passed.
                       manager_.ResetStats();
                       return Ok();
                     }),
       }) {
    if (!s) return s;
  }
  return Ok();
}

Status WebView::BindApplication() {
  WebViewKit& kit = *kit_;
  for (Status s : {
           // Closing the latch never waits; only the first close counts.
           BindTyped(kit, "go_webview_ready", [this] { is_ready_.Close(); }),
           BindTyped(kit, "go_setTheme",
                     [this](const std::string& theme) {
                       // Without a file, the theme is not stored, but it is still offered to the
                       // device loop.
                       if (config::FileConfig* file = CurrentFileConfig()) {
                         file->SetTheme(theme);
                         if (auto s = file->Save(); !s) {
                           // A failed save is only logged; the page's call still resolves.
                           log::Level(log::kError, "Cannot save the theme: {}", s.error().Text());
                         }
                       }
                       // Offered even when no file is set or the save fails.
                       theme_hand_over_.Offer(theme);
                     }),
       }) {
    if (!s) return s;
  }
  return Ok();
}

Status BindSessions(WebView& view, app::Process_Haldrin& product) {
  // This needs a view from NewWebView, because Connection dereferences connection_ and NewWebView
  // sets it.
  WebViewKit& kit = view.Kit();
  app::Process_HaldrinConnection& connection = view.Connection();
  // The lambdas capture the product and the connection by reference, so both must outlive the
  // window.
  for (Status s : {
           BindTyped(kit, "go_getSession",
                     [&product, &connection] { return product.GetSession(connection); }),
           BindTyped(kit, "go_loadSession",
                     [&product, &connection](const std::string& file) {
                       return product.LoadSession(connection, file);
                     }),
           BindTyped(kit, "go_saveSession",
                     [&product, &connection] { return product.SaveSession(connection); }),
           BindTyped(kit, "go_saveasSession",
                     [&product, &connection](const std::string& name) {
                       return product.SaveAsSession(connection, name);
                     }),
           BindTyped(kit, "go_newSession",
                     [&product, &connection](const std::string& name) {
                       return product.NewSession(connection, name);
                     }),
           BindTyped(kit, "go_deleteSession",
                     [&product](const std::string& file) { return product.DeleteSession(file); }),
       }) {
    if (!s) return s;
  }
  // The product receives the view only after all six session functions have bound; an earlier
  // failure returns first, and the product never gets the view.
  product.InitWebView(&view);
  return Ok();
}

}  // namespace trel::ui
