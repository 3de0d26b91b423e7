// The program's entry point: options, logging, the processing library and
// the host logger, then the desktop run (window, tray, device loop) or,
// without a display or with --headless, the headless run (the external web
// server as the only interface) until a stop signal; both end in order: the
// driver stops before the servers close.
#include <memory>

#include "app/desktop/trelmain.h"
#include "app/device_loop.h"
#include "app/options.h"
#include "app/product.h"
#include "app/product/process_haldrin.h"
#include "app/startup.h"
#include "app/stop_signals.h"
#include "app/web_host/web_host.h"
#include "config/parameters/parameters_manager.h"
#include "devices/driver_device_manager.h"
#include "devices/main_process.h"
#include "devices/web_view.h"
#include "log/log.h"
#include "platform/sync/hand_over.h"

namespace {

// No window and no tray: the external web server is the only interface,
// and the device loop starts at once. Ends on SIGINT or SIGTERM.
void RunHeadless(const trel::app::Options& options, trel::devices::MainProcess& main_process,
                 trel::app::Process_Haldrin& product) {
  using namespace trel;
  devices::DriverDeviceManager manager(product, main_process);
  auto parameters = parameters::ParametersManager::NewParametersManager(product.GetShortName());
  app::WebHost web(product, main_process, manager, *parameters, /*headless=*/true);
  auto local = web.StartLocalServer();
  if (!local) log::Fatal("{}", local.error());
  devices::HeadlessWebView window;
  manager.SetWebView(&window);

  // A parameter change comes from a binding or a web-server task: handed
  // over without waiting for the loop, which may be busy starting the device.
  sync::Rendezvous<std::string> parameter_change;
  sync::HandOver<std::string> parameter_hand_over(parameter_change);
  parameters->SetDoUpdateParam([&parameter_hand_over] { parameter_hand_over.Offer({}); });
  app::DeviceLoopHooks hooks = web.DeviceLoopHooks();
  hooks.parameter_change = &parameter_change;
  app::DeviceLoop loop(manager, product, product, window, options.device, std::move(hooks));
  loop.Start();

  app::StopSignals::Wait();
  loop.Stop();
  parameters->SetDoUpdateParam(nullptr);
  parameter_hand_over.Close();
  local->Close();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace trel;
  if (!app::StopSignals::Install()) return 1;

  app::ParseOutcome parsed = app::ParseOptions(argc, argv);
  if (!parsed.options) return parsed.exit_code;
  const app::Options& options = *parsed.options;

  app::SetupLogging(app::kLogName, options.verbose);
  auto my_logger = std::make_shared<app::MyLogger>(log::Threshold());
  log::Verbose("Starting...");

  procloader::Config record = app::HaldrinLibrary();
  auto process = app::findLibPath(record);
  if (!process) log::Fatal("Failed to load {}: {}", record.Library, process.error());

  (*process)->RegisterLogger(my_logger);
  (*process)->SetLogSeverity(my_logger->Severity());
  {
    devices::MainProcess main_process(*process);
    app::Process_Haldrin product(main_process);
    bool windowed = !options.headless;
    if (windowed && !app::DisplayAvailable()) {
      log::Level(log::kWarn, "No display to open the window on: running headless");
      windowed = false;
    }
    if (windowed) {
      app::Trelmain(options, main_process, product);
    } else {
      RunHeadless(options, main_process, product);
    }
  }
  (*process)->Close();
  log::Verbose("End...");
  return 0;
}
