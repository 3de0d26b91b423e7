// The program's entry point: options, logging, the processing library and
// the host logger, then the desktop run (window, tray, device loop) or,
// without a display or with --headless, the headless run (the external web
// server as the only interface) until a stop signal; both end in order: the
// driver stops before the servers close.
#include <pthread.h>
#include <signal.h>

#include <memory>

#include "app/desktop/trelmain.h"
#include "app/device_loop.h"
#include "app/options.h"
#include "app/product.h"
#include "app/product/process_haldrin.h"
#include "app/startup.h"
#include "app/web_host/web_host.h"
#include "config/parameters/parameters_manager.h"
#include "devices/driver_device_manager.h"
#include "devices/main_process.h"
#include "devices/web_view.h"
#include "log/log.h"
#include "platform/sync/hand_over.h"

namespace {

// Blocks SIGINT and SIGTERM in every thread started from here on, so that
// the main thread alone receives them.
sigset_t BlockStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

void WaitForStopSignal(const sigset_t& set) {
  int signal = 0;
  sigwait(&set, &signal);
}

// No window and no tray: the external web server is the only interface,
// and the device loop starts at once. Ends on SIGINT or SIGTERM.
void RunHeadless(const trel::app::Options& options, trel::devices::MainProcess& main_process,
                 trel::app::Process_Haldrin& product, const sigset_t& stop_signals) {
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

  WaitForStopSignal(stop_signals);
  loop.Stop();
  parameters->SetDoUpdateParam(nullptr);
  parameter_hand_over.Close();
  local->Close();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace trel;
  sigset_t stop_signals = BlockStopSignals();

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
      app::Trelmain(options, main_process, product, stop_signals);
    } else {
      RunHeadless(options, main_process, product, stop_signals);
    }
  }
  (*process)->Close();
  log::Verbose("End...");
  return 0;
}
