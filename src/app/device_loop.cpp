/*
 * Runs the audio device's start and stop cycle on a thread of its own. Start spawns Run. Run can
 * first wait for the window latch or the stop request. It then alternates StartUntilRunning, which
 * retries manager_.Start until it succeeds, a reload source fires or stop arrives, with
 * WaitEvents, which dispatches sources while the device runs, until one of them returns false.
 * After that it stops the device and shuts the manager down. The counters are shared with other
 * threads under counters_mu_, and each increment wakes WaitFor. Stop sends on stop_request_ and
 * joins, and the destructor calls it.
 */
#include "app/device_loop.h"

#include "log/log.h"
#include "ui/webview/page_scripts.h"

namespace trel::app {
namespace {

std::string LineBreaksAsHtml(std::string text) {
  // The search resumes at at + 4, just past the four-character "<br>", so an inserted tag is never
  // searched again; "a\nb" becomes "a<br>b", and the next search starts at index 5.
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 4)) {
    text.replace(at, 1, "<br>");
  }
  return text;
}

}  // namespace

DeviceLoop::DeviceLoop(devices::DriverDeviceManager& manager, devices::ProcessInfo& product,
                       devices::ProcessDevice& device_role, devices::WebView& window,
                       std::string device_use, DeviceLoopHooks hooks)
    : manager_(manager),
      product_(product),
      device_role_(device_role),
      window_(window),
      device_use_(std::move(device_use)),
      hooks_(std::move(hooks)) {}

DeviceLoop::~DeviceLoop() { Stop(); }

void DeviceLoop::Start() {
  // While the thread is joinable a second Start does nothing; after Stop has joined, thread_ is no
  // longer joinable and Start would spawn a new thread.
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
}

void DeviceLoop::Stop() {
  if (!thread_.joinable()) return;
  // The loop takes this request in whichever Select it is waiting on (window, retry or event
  // wait), and each of them leads Run to StopDevice and Shutdown before join returns.
  stop_request_.Send("");
  thread_.join();
}

DeviceLoop::Counters DeviceLoop::GetCounters() const {
  std::lock_guard lock(counters_mu_);
  return counters_;
}

bool DeviceLoop::WaitFor(const std::function<bool(const Counters&)>& done,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock lock(counters_mu_);
  // The predicate runs with counters_mu_ held, so done must not call GetCounters or WaitFor; the
  // result is true if done held before the timeout and false if the timeout came first.
  return counters_cv_.wait_for(lock, timeout, [&] { return done(counters_); });
}

void DeviceLoop::Count(int Counters::*field) {
  {
    std::lock_guard lock(counters_mu_);
    // The member pointer picks the counter: Count(&Counters::starts) adds one to starts only.
    counters_.*field += 1;
  }
  // Notifying after the lock is released lets woken waiters take the mutex at once.
  counters_cv_.notify_all();
}

void DeviceLoop::Event(const std::string& command, const std::string& data) {
  if (hooks_.send_event) hooks_.send_event(command, data);
}

void DeviceLoop::Run() {
  bool go_on = true;
  if (hooks_.window_ready != nullptr) {
    // Index 0 is the window latch closing; on 1 the stop request came first, so the device is
    // never started, yet StopDevice and Shutdown below still run.
    go_on = sync::Select({sync::Closed(hooks_.window_ready), sync::Received(&stop_request_)}) == 0;
    if (go_on) log::Verbose("Window ready");
  }
  while (go_on && StartUntilRunning()) go_on = WaitEvents();
  // Runs on every way out, including when the device never started.
  StopDevice();
  manager_.Shutdown();
}

bool DeviceLoop::StartUntilRunning() {
  for (;;) {
    // Each pass counts an attempt before trying, so one failure followed by a success leaves
    // attempts 2 and starts 1.
    Count(&Counters::attempts);
    auto started = manager_.Start(device_use_);
    if (started) {
      device_role_.Start();
      window_.Eval("document.ReloadDevice()");
      Event("ReloadDevice");
      window_.Eval("document.ReloadParameters()");
      Event("ReloadParameters");
      if (hooks_.start_web_server) hooks_.start_web_server();
      // Cleared so that, after a later reload, a failure is shown again even when its text matches
      // the last one.
      has_error_ = false;
      Count(&Counters::starts);
      return true;
    }
    device_role_.Stop();
    const std::string& text = started.error().Text();
    // The same failure repeated on every retry is logged and shown once; a new text, or any
    // failure after a successful start, is shown again.
    if (!has_error_ || text != last_error_) {
      log::Level(log::kError, "{}", text);
      window_.Eval(ui::PageCallWithText("ErrorStartDevice", LineBreaksAsHtml(text)));
      last_error_ = text;
      has_error_ = true;
    }
    // A reload request retries at once: its sender waits for the loop.
    const int got = sync::Select(
        {sync::Received(&stop_request_), sync::Received(hooks_.web_server_restart),
         sync::Received(hooks_.parameter_change), sync::Received(&manager_.GetResetDriver())},
        std::chrono::steady_clock::now() + hooks_.retry_interval);
    if (got == 0) return false;
    // Any other result, such as 3 for a driver reset or the retry interval running out, loops back
    // to another attempt.
    if (got == 1 || got == 2) return true;
  }
}

bool DeviceLoop::WaitEvents() {
  for (;;) {
    // Fetched afresh on each pass so the Select waits on what the manager holds now; the
    // shared_ptr copies keep both alive for the wait.
    std::shared_ptr<sync::Latch> reset = manager_.GetReset();
    std::shared_ptr<sync::Rendezvous<std::string>> routing = manager_.GetUpdateRouting();
    std::optional<std::string> theme;
    // The case numbers below follow these positions: 4 is the driver reset request, 5 the reset
    // latch closing and 6 the stop request.
    const int got = sync::Select(
        {sync::Received(hooks_.web_server_restart), sync::Received(hooks_.theme_change, &theme),
         sync::Received(hooks_.parameter_change), sync::Received(routing.get()),
         sync::Received(&manager_.GetResetDriver()), sync::Closed(reset.get()),
         sync::Received(&stop_request_)});
    switch (got) {
      case 0:
        if (hooks_.start_web_server) hooks_.start_web_server();
        break;
      case 1:
        // The theme is forwarded only when a value was actually received.
        if (theme) Event("UpdateTheme", *theme);
        break;
      case 2:
        window_.Eval("document.ReloadParameters()");
        Event("ReloadParameters");
        break;
      case 3:
        window_.Eval("document.UpdateRouting()");
        break;
      case 4:
        // Returning true makes Run start the device again through StartUntilRunning.
        Reload(false);
        return true;
      case 5:
        Reload(true);
        return true;
      default:
        // The stop request (index 6) and any other result end the loop.
        return false;
    }
  }
}

void DeviceLoop::Reload(bool driver_reset) {
  // Start at login names the device: it goes when another device takes
  // over, and stays through a reset of the same device.
  if (driver_reset && manager_.DeviceChangePending()) {
    (void)product_.DeleteAutorun();
    devices::DeviceParameters p = manager_.GetParameters();
    p.AutoRun = false;
    (void)manager_.SetParameters(p);
  }
  log::Level(log::kWarn, "ASIO reset request");
  StopDevice();
  // Counted after StopDevice, so a WaitFor on reloads sees the device already stopped.
  Count(&Counters::reloads);
}

void DeviceLoop::StopDevice() {
  // The role stops first, then the page and web clients are told, then the web server stops, and
  // the manager stops last.
  device_role_.Stop();
  window_.Eval("document.AsioReset()");
  Event("AsioReset");
  if (hooks_.stop_web_server) hooks_.stop_web_server();
  (void)manager_.Stop();
}

}  // namespace trel::app
