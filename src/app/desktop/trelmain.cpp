#include "app/desktop/trelmain.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/device_loop.h"
#include "app/product.h"
#include "app/restart/restart.h"
#include "app/stop_signals.h"
#include "app/web_host/web_host.h"
#include "config/fileconfig/fileconfig.h"
#include "config/parameters/parameters_manager.h"
#include "devices/driver_device_manager.h"
#include "log/log.h"
#include "platform/paths/paths.h"
#include "platform/sync/hand_over.h"
#include "platform/sync/signals.h"
#include "ui/tray/application.h"
#include "ui/update/update_check.h"
#include "ui/webview/web_view.h"
#include "ui/window/window_helpers.h"

namespace trel::app {
namespace {

// Runs `fn` when the scope ends: the clean-ups of start-up, in reverse order.
template <typename F>
class AtExit {
 public:
  explicit AtExit(F fn) : fn_(std::move(fn)) {}
  ~AtExit() { fn_(); }
  AtExit(const AtExit&) = delete;
  AtExit& operator=(const AtExit&) = delete;

 private:
  F fn_;
};

// Ends the window's loop on a stop signal, for as long as it lives.
class StopSignalWatch {
 public:
  explicit StopSignalWatch(std::function<void()> on_signal)
      : thread_([this, on_signal = std::move(on_signal)] {
          while (!ending_.load()) {
            if (StopSignals::Wait() && !ending_.load()) on_signal();
          }
        }) {}
  ~StopSignalWatch() {
    ending_.store(true);
    StopSignals::Wake();
    thread_.join();
  }
  StopSignalWatch(const StopSignalWatch&) = delete;
  StopSignalWatch& operator=(const StopSignalWatch&) = delete;

 private:
  std::atomic<bool> ending_{false};
  std::thread thread_;
};

// The window as a restart decided on another thread may reach it: through
// a lock, and not at all once the window is gone.
class LiveWindow {
 public:
  void Attach(ui::WebView* view, ui::NativeWindow* native) {
    std::lock_guard lock(mu_);
    view_ = view;
    native_ = native;
  }
  void Terminate() {
    std::lock_guard lock(mu_);
    if (view_) view_->Terminate();
  }
  // On the window's thread.
  void Hide() {
    std::lock_guard lock(mu_);
    if (native_) native_->Hide();
  }
  // From any thread: shown again on the window's thread.
  void Show() {
    std::lock_guard lock(mu_);
    if (view_) {
      view_->Kit().Dispatch([this] { ShowOnWindowThread(); });
    }
  }

 private:
  void ShowOnWindowThread() {
    std::lock_guard lock(mu_);
    if (native_) native_->Show();
  }
  std::mutex mu_;
  ui::WebView* view_ = nullptr;
  ui::NativeWindow* native_ = nullptr;
};

std::string OneLine(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

std::unique_ptr<ui::Tray> StartTray(const Options& options, Process_Haldrin& product,
                                    ui::Application& application) {
  if (options.disabletray) return nullptr;
  auto made = ui::OnSystrayReady(product.GetTitle(), application);
  if (made) return std::move(*made);
  log::Level(log::kWarn, "{}", made.error());
  return nullptr;
}

// Restarts end the window's loop only once the new program runs.
void SetRestarts(ui::WebViewSetup& setup, config::FileConfig& file_config, const Options& options,
                 const std::shared_ptr<LiveWindow>& live_window) {
  setup.restart_application = [&file_config, &options, live_window] {
    (void)file_config.Save();
    if (auto exe = paths::ExecutablePath()) ui::Execute(RestartArgv(*exe, "", options.disabletray));
    live_window->Terminate();
  };
  setup.restart_as_admin = [&file_config, &options, live_window] {
    live_window->Hide();
    (void)file_config.Save();
    auto exe = paths::ExecutablePath();
    if (!exe) return;
    std::vector<std::string> elevator{"pkexec", "/usr/bin/env"};
    for (std::string& v : ElevatedEnvironment()) elevator.push_back(std::move(v));
    std::vector<std::string> argv = RestartArgv(*exe, "-a", options.disabletray);
    // The user's answer may take long: it is waited for away from the
    // window, which ends only once the new program runs.
    std::thread([elevator, argv, live_window] {
      if (LaunchElevated(elevator, argv)) {
        live_window->Terminate();
      } else {
        live_window->Show();
      }
    }).detach();
  };
}

// The device loop while the window's message loop runs; returns once both
// have ended, the driver stopped.
void RunWithDeviceLoop(const Options& options, devices::DriverDeviceManager& manager,
                       Process_Haldrin& product, parameters::ParametersManager& parameters,
                       WebHost& web, ui::WebView& view) {
  // A parameter change comes from a binding or a web-server task: handed
  // over without waiting for the loop, which may be busy starting the device.
  sync::Rendezvous<std::string> parameter_change;
  sync::HandOver<std::string> parameter_hand_over(parameter_change);
  parameters.SetDoUpdateParam([&parameter_hand_over] { parameter_hand_over.Offer({}); });
  DeviceLoopHooks hooks = web.DeviceLoopHooks();
  hooks.window_ready = &view.IsReady();
  hooks.theme_change = &view.GetUpdateTheme();
  hooks.web_server_restart = &view.RestartServerWeb();
  hooks.parameter_change = &parameter_change;
  DeviceLoop loop(manager, product, product, view, options.device, std::move(hooks));
  loop.Start();

  {
    StopSignalWatch stop_watch([&view] { view.Terminate(); });
    view.Run();
  }

  // The driver stops before the window and the servers close.
  loop.Stop();
  parameters.SetDoUpdateParam(nullptr);
  parameter_hand_over.Close();
}

// The event log's source, and the update check with the tray following
// its outcome.
void SetEventsAndUpdates(ui::WebViewSetup& setup, ui::Application& application) {
  setup.log_name = kLogName;
  setup.update_server = update::UpdateChecker::ServerFromEnvironment();
  setup.product_label = kProductName;
  setup.product_version = kVersion;
  setup.update_outcome = [&application](bool available) { application.ShowTrayState(available); };
}

// The tray's tooltip names the device that the loop reads, from now on.
void ShowDevicesInTray(Process_Haldrin& product, ui::Application& application, ui::WebView& view) {
  application.ShowTrayState();
  product.SetDeviceListener([&application, &view](const std::string& name) {
    application.SetDeviceName(name);
    view.Post([&application] { application.ShowTrayState(); });
  });
}

}  // namespace

bool DisplayAvailable() { return gtk_init_check(nullptr, nullptr) != FALSE; }

void Trelmain(const Options& options, devices::MainProcess& main_process,
              Process_Haldrin& product) {
  // The window's website data, this user's alone, gone at the end.
  auto data_folder = ui::MakePrivateTempFolder("adm");
  if (!data_folder) log::Fatal("{}", data_folder.error());
  AtExit remove_data([&] { ui::RemoveFolder(*data_folder); });
  // Set once, before the kit reads it; nothing of ours reads the
  // environment at the same time.
  ::setenv("WEBVIEW2_DATA_FOLDER", data_folder->c_str(), 1);  // NOLINT(concurrency-mt-unsafe)

  devices::DriverDeviceManager manager(product, main_process);
  auto parameters = parameters::ParametersManager::NewParametersManager(product.GetShortName());

  config::FileConfig file_config;
  if (auto st = file_config.Initialize(main_process.GetProductName()); !st) {
    log::Fatal("{}", st.error());
  }
  AtExit save_file_config([&] { (void)file_config.Save(); });

  // The tray comes first; its "Open" and "Close" reach the window once it
  // is attached.
  ui::Application application({options.disabletray, options.minimize});
  std::unique_ptr<ui::Tray> tray = StartTray(options, product, application);
  application.AttachTray(tray.get());

  // The external server reports its state into the window once it exists.
  std::atomic<ui::WebView*> status_window{nullptr};
  WebHost web(product, main_process, manager, *parameters, /*headless=*/false,
              [&status_window](const std::string& message, bool is_error) {
                if (ui::WebView* w = status_window.load()) w->ServerWebStatus(message, is_error);
              });
  auto local = web.StartLocalServer();
  if (!local) log::Fatal("{}", local.error());
  AtExit close_local([&] { local->Close(); });

  // Set while the window lives: what a restart that is decided later (the
  // user's answer to pkexec) may end.
  auto live_window = std::make_shared<LiveWindow>();
  ui::WebViewSetup setup;
  setup.product_short = product.GetShortName();
  setup.addresses = local->addresses;
  SetRestarts(setup, file_config, options, live_window);
  SetEventsAndUpdates(setup, application);
  auto window = ui::WebView::NewWebView(product, manager, *parameters, main_process, setup);
  if (!window) log::Fatal("{}", window.error());
  ui::WebView& view = **window;
  ui::NativeWindow native(view.Kit().Window());
  live_window->Attach(&view, &native);
  status_window.store(&view);
  AtExit close_window([&] {
    status_window.store(nullptr);
    live_window->Attach(nullptr, nullptr);
    native.Detach();
    view.Close();
  });
  view.SetFileConfig(&file_config);
  if (auto st = ui::BindSessions(view, product); !st) log::Fatal("{}", st.error());

  const bool has_password = !parameters->GetAllParameters().AdminPassword.empty();
  file_config.HandleWindowSizePos(has_password ? "live" : "admin", native);
  application.InitWebView(&native);
  AtExit detach_application([&] { application.InitWebView(nullptr); });
  ShowDevicesInTray(product, application, view);
  AtExit forget_device_listener([&] { product.SetDeviceListener(nullptr); });

  view.Kit().SetTitle(OneLine(product.GetTitle()));
  if (auto st = ui::SetWindowIcon(view.Kit().Window()); !st) {
    log::Level(log::kWarn, "{}", st.error());
  }
  view.Navigate(local->URL());

  RunWithDeviceLoop(options, manager, product, *parameters, web, view);
  if (tray) tray->Quit();
}

}  // namespace trel::app
