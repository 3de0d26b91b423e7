// WebView: the program's window. It shows the local server's page in the
// web-view kit, gives that page the host functions (go_*) as script
// bindings, and calls the page's own functions for the device loop.
//
//   auto view = WebView::NewWebView(product, manager, parameters, main, setup);
//   BindSessions(**view, product);
//   (*view)->SetFileConfig(&file_config);
//   (*view)->Navigate(local.URL());  // only this origin reaches the bindings
//   hooks.window_ready = &(*view)->IsReady();
//   (*view)->Run();                  // until the window ends
//   (*view)->Close();
//
// The window has its own engine connection (one command client per
// instance, opened by go_newClient), registered with the main process while
// the window lives so that a device stop closes its clients.
//
// Thread contract: NewWebView, the kit's operations, Navigate, Run and Close
// on the window's thread (the thread that made it); bindings run there too.
// Eval, the page calls (ReloadDevice ... ServerWebStatus), Terminate,
// NativeHandle and the signals from any thread: page calls are dispatched
// onto the window's thread, in order.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/product/process_haldrin.h"
#include "base/error.h"
#include "config/fileconfig/fileconfig.h"
#include "config/parameters/parameters_manager.h"
#include "devices/driver_device_manager.h"
#include "devices/main_process.h"
#include "devices/web_view.h"
#include "platform/journal/journal.h"
#include "platform/sync/hand_over.h"
#include "platform/sync/signals.h"
#include "ui/update/update_check.h"
#include "ui/webview_kit.h"

namespace trel::app {
class DeviceCommandsForWeb;
}

namespace trel::ui {

inline constexpr Sentinel kNoCurrentDevice{"no current device"};
inline constexpr Sentinel kUsedInstancesRefused{
    "Failed to configure the number of instances to use"};
inline constexpr Sentinel kSendCommandEmpty{"SendCommand Command can not be empty"};
inline constexpr Sentinel kSendCommandInvalidIndex{"SendCommand Invalid instance index"};
inline constexpr Sentinel kProcessorNameEmpty{"SetProcessorName ProcessorName can not be empty"};
inline constexpr Sentinel kGetProcessorNameInvalidIndex{"GetProcessorName Invalid instance index"};

struct WebViewSetup {
  std::string product_short;
  // The interface addresses (go_getAllIP).
  std::vector<std::string> addresses;
  // Restart the program elevated / un-elevated; empty: nothing happens.
  std::function<void()> restart_as_admin;
  std::function<void()> restart_application;
  // Shows an address in the default browser; empty: xdg-open, detached.
  std::function<void(const std::string& url)> open_url;
  // The kit's developer tools.
  bool debug = false;
  // The event log's source (go_RegisterEvent); empty: no feed.
  std::string log_name;
  // The update check: the server's address (empty: every check fails with
  // the missing-server message), the product's label and version.
  std::string update_server;
  std::string product_label;
  std::string product_version;
  // Told on the window's thread after each check's outcome: whether an
  // update is available (the tray's icon and tooltip follow it).
  std::function<void(bool update_available)> update_outcome;
};

class WebView : public devices::WebView, private update::UpdateSink {
 public:
  // Makes the window, binds every host function and registers the window's
  // connection with `main`; also hands the window to `manager`. None of the
  // references is owned; each outlives the window. Errors: the kit's
  // (kNoDisplay).
  static Result<std::unique_ptr<WebView>> NewWebView(app::Process_Haldrin& product,
                                                     devices::DriverDeviceManager& manager,
                                                     parameters::ParametersManager& parameters,
                                                     devices::MainProcess& main,
                                                     WebViewSetup setup);
  ~WebView() override;
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  // devices::WebView: the GtkWindow* (null once closed), and a script run
  // in the page later, on the window's thread.
  void* NativeHandle() const override { return native_.load(); }
  void Eval(const std::string& script) override;

  WebViewKit& Kit() { return *kit_; }
  // Runs `task` on the window's thread later; dropped once the window is
  // closed. Any thread.
  void Post(std::function<void()> task);
  // The window and theme file (go_setTheme, go_updateLogInOut); not owned.
  void SetFileConfig(config::FileConfig* file_config);
  // Loads `url` and lets only its origin reach the bindings; any other
  // address opens in the default browser.
  void Navigate(const std::string& url);
  // The message loop, until the window ends or Terminate.
  void Run();
  void Terminate();
  // Unregisters the window's connection and closes its clients, ends the
  // hand-overs to the device loop, ends the loop and destroys the window.
  // Idempotent.
  void Close();

  // Closed by the page's go_webview_ready (the device loop's window_ready).
  sync::Latch& IsReady() { return is_ready_; }
  // Theme names chosen in the page, and the page's restart requests for
  // the external web server; the device loop takes them.
  sync::Rendezvous<std::string>& GetUpdateTheme() { return update_theme_; }
  sync::Rendezvous<std::string>& RestartServerWeb() { return restart_server_web_; }

  // The window's engine connection (the session bindings use it).
  app::Process_HaldrinConnection& Connection() { return *connection_; }

  // Page calls.
  void ReloadDevice() { Eval("document.ReloadDevice()"); }
  void ReloadParameters() { Eval("document.ReloadParameters()"); }
  void UpdateRouting() { Eval("document.UpdateRouting()"); }
  void AsioReset() { Eval("document.AsioReset()"); }
  void Error(const std::string& text);
  void ErrorStartDevice(const std::string& text);
  void ServerWebStatus(const std::string& message, bool is_error);

  // Values handed to the device loop so far (given by the page, taken by
  // the loop), for tests and logs.
  uint64_t ThemesOffered() const { return theme_hand_over_.Offered(); }
  uint64_t ThemesDelivered() const { return theme_hand_over_.Delivered(); }
  uint64_t RestartsOffered() const { return restart_hand_over_.Offered(); }
  uint64_t RestartsDelivered() const { return restart_hand_over_.Delivered(); }

 private:
  WebView(app::Process_Haldrin& product, devices::DriverDeviceManager& manager,
          parameters::ParametersManager& parameters, devices::MainProcess& main,
          WebViewSetup setup);
  Status BindFirst();
  Status BindHost();
  Status BindDevices();
  Status BindClients();
  Status BindStats();
  Status BindApplication();
  Status BindEvents();
  Status BindUpdate();
  void OpenEventLog() const;
  // update::UpdateSink: the page's functions, then the tray.
  void OnUpdateSuccess(const update::UpdateData& data) override;
  void OnUpdateError(bool silent, const std::string& text) override;
  void OnUpdateCancel(bool silent) override;
  void UpdateOutcome(bool update_available);
  void OpenUrl(const std::string& url) const;
  config::FileConfig* CurrentFileConfig() const;

  app::Process_Haldrin& product_;
  devices::DriverDeviceManager& manager_;
  parameters::ParametersManager& parameters_;
  devices::MainProcess& main_;
  WebViewSetup setup_;
  std::unique_ptr<app::DeviceCommandsForWeb> device_commands_;
  std::unique_ptr<WebViewKit> kit_;
  std::atomic<void*> native_{nullptr};
  std::shared_ptr<app::Process_HaldrinConnection> connection_;
  sync::Latch is_ready_;
  sync::Rendezvous<std::string> update_theme_;
  sync::Rendezvous<std::string> restart_server_web_;
  sync::HandOver<std::string> theme_hand_over_{update_theme_};
  sync::HandOver<std::string> restart_hand_over_{restart_server_web_};
  std::unique_ptr<update::UpdateChecker> update_;
  std::mutex events_mu_;  // event_log_ against Close
  std::unique_ptr<journal::EventLog> event_log_;
  mutable std::mutex mu_;  // closed_ and file_config_; Eval against Close
  bool closed_ = false;
  config::FileConfig* file_config_ = nullptr;
};

// The product's session functions (go_getSession ... go_deleteSession) on
// the window's connection; the product record itself stays free of the
// window's libraries. Call once, right after NewWebView.
Status BindSessions(WebView& view, app::Process_Haldrin& product);

}  // namespace trel::ui
