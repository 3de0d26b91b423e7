/*
 * Builds the program's window and takes it down again. NewWebView creates the kit, binds the
 * console and restart functions, installs the init script, opens the engine connection, hands the
 * view to the device manager and main process, and then binds the remaining host groups. Eval and
 * Post queue work onto the window's thread under mu_, so nothing is queued once closed_ is set.
 * Close runs its teardown once: it ends the hand-overs, the update checks and the event log, then
 * unregisters the connection, and destroys the kit last.
 */
#include "ui/webview/web_view.h"

#include <utility>
#include <vector>

#include "app/web_host/web_host.h"
#include "log/log.h"
#include "ui/webview/page_scripts.h"
#include "ui/window/window_helpers.h"

namespace trel::ui {
namespace {

// Defines GO_EMBEDED_APP and the console functions that pass their
// arguments, as one list, to the host's log. The page's own console.error,
// console.warn and console.log stay as they are.
constexpr const char* kInitScript = R"JS((function() {
  Object.defineProperty(window, "GO_EMBEDED_APP", {value: true});
  console.goerror = function() { return go_console_error.apply(null, arguments); };
  console.gowarn = function() { return go_console_warn.apply(null, arguments); };
  console.golog = function() { return go_console_log.apply(null, arguments); };
})();)JS";

// xdg-open, started on its own; GLib reaps it when it ends.
}  // namespace

Result<std::unique_ptr<WebView>> WebView::NewWebView(app::Process_Haldrin& product,
                                                     devices::DriverDeviceManager& manager,
                                                     parameters::ParametersManager& parameters,
                                                     devices::MainProcess& main,
                                                     WebViewSetup setup) {
  // If the kit cannot be made, no WebView exists yet, so nothing has been registered anywhere.
  auto kit = WebViewKit::Create(setup.debug);
  if (!kit) return Fail(kit.error());
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<WebView> view(new WebView(product, manager, parameters, main, std::move(setup)));
  view->kit_ = std::move(*kit);
  // The handle is stored in an atomic so that NativeHandle can read it from any thread.
  view->native_ = view->kit_->Window();

  // On this or any later failure, the unique_ptr destroys the view and its destructor runs Close;
  // connection_ is still null here, so Close skips the unregistering.
  if (auto s = view->BindFirst(); !s) return Fail(s.error());
  view->kit_->Init(kInitScript);

  // The connection is created before the later binding groups, whose functions dereference
  // connection_ when they are called.
  view->connection_ = product.CreateProcessConnection();
  manager.SetWebView(view.get());
  main.RegisterConnection(view->connection_);

  // Every group binds while the initializer list is built, so all seven run before any status is
  // checked; the first failing status is then returned.
  for (Status s : {view->BindHost(), view->BindDevices(), view->BindClients(), view->BindStats(),
                   view->BindApplication(), view->BindEvents(), view->BindUpdate()}) {
    if (!s) return Fail(s.error());
  }
  return view;
}

WebView::WebView(app::Process_Haldrin& product, devices::DriverDeviceManager& manager,
                 parameters::ParametersManager& parameters, devices::MainProcess& main,
                 WebViewSetup setup)
    : product_(product),
      manager_(manager),
      parameters_(parameters),
      main_(main),
      setup_(std::move(setup)),
      device_commands_(std::make_unique<app::DeviceCommandsForWeb>(manager, product)) {}

// Close returns at once if the view was already closed.
WebView::~WebView() { Close(); }

// The script is copied into the task, so the caller's string may go away before the task runs.
void WebView::Eval(const std::string& script) {
  WebViewKit* kit = kit_.get();
  Post([kit, script] { kit->Eval(script); });
}

void WebView::Post(std::function<void()> task) {
  // closed_ is read under the same lock that Close uses to set it, so a Post that arrives after
  // Close has begun is dropped.
  std::lock_guard lock(mu_);
  if (closed_ || !kit_) return;
  // A task that runs after the kit is gone is dropped by the kit.
  kit_->Dispatch(std::move(task));
}

void WebView::SetFileConfig(config::FileConfig* file_config) {
  // file_config_ is read through CurrentFileConfig by go_setTheme and go_updateLogInOut, and both
  // take mu_.
  std::lock_guard lock(mu_);
  file_config_ = file_config;
}

config::FileConfig* WebView::CurrentFileConfig() const {
  std::lock_guard lock(mu_);
  return file_config_;
}

void WebView::Navigate(const std::string& url) {
  if (!kit_) return;
  // Addresses outside the origin are passed to OpenUrl instead of loading in the window.
  kit_->SetOrigin(OriginOf(url), [this](const std::string& elsewhere) { OpenUrl(elsewhere); });
  kit_->Navigate(url);
}

void WebView::Run() {
  if (kit_) kit_->Run();
}

void WebView::Terminate() {
  std::lock_guard lock(mu_);
  // After Close, kit_ may already be gone, so a late Terminate does nothing.
  if (!closed_ && kit_) kit_->Terminate();
}

void WebView::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // mu_ is released before the teardown, so a Post or Terminate made during it sees closed_ and
    // returns.
    closed_ = true;
  }
  theme_hand_over_.Close();
  restart_hand_over_.Close();
  // The event feed and the update checks end before the window goes; their
  // page calls after this point are dropped.
  if (update_) update_->Close();
  {
    // events_mu_ guards event_log_, so closing the log cannot overlap with its use under the same
    // lock.
    std::lock_guard lock(events_mu_);
    if (event_log_) event_log_->Close();
  }
  // connection_ is set only once NewWebView passes BindFirst, so a view that failed earlier has
  // nothing to unregister.
  if (connection_) {
    main_.UnregisterConnection(connection_);
    connection_->CloseAllClient();
    manager_.SetWebView(nullptr);
    product_.InitWebView(nullptr);
  }
  // native_ is cleared before the kit is destroyed, so NativeHandle returns null from then on.
  native_ = nullptr;
  if (kit_) {
    kit_->Terminate();
    kit_.reset();
  }
}

void WebView::Error(const std::string& text) { Eval(PageCallWithText("Error", text)); }

void WebView::ErrorStartDevice(const std::string& text) {
  Eval(PageCallWithText("ErrorStartDevice", text));
}

void WebView::ServerWebStatus(const std::string& message, bool is_error) {
  // When no script is produced for the message, nothing is evaluated.
  if (auto script = ServerWebStatusScript(message, is_error)) Eval(*script);
}

void WebView::OpenUrl(const std::string& url) const {
  // An empty open_url falls back to xdg-open.
  if (setup_.open_url) {
    setup_.open_url(url);
  } else {
    Execute(std::vector<std::string>{"xdg-open", url});
  }
}

}  // namespace trel::ui
